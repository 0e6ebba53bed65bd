// The HTTP client's asynchronous form: a fetch registered under an id runs
// as a job on a detached thread of its own, and its result is posted to the
// main run loop when one is installed. The registrations and the main run
// loop have one lock; httpJobsLock guards the job list and every job's done
// flag and is never held while a request runs or another lock is taken.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "monitor/http/run_loop.h"
#include "monitor/http/url.h"

namespace ot {

// Given the status and, when the status is not 0, the body as text.
using HttpCallback = std::function<void(int32_t status, std::optional<std::string> body)>;

struct FetchReq {
  int32_t id;
  HttpCallback callback;
};

struct HttpJob {
  HttpJob(Url url, HttpCallback callback) : url(std::move(url)), callback(std::move(callback)) {}
  Url url;
  HttpCallback callback;
  bool done = false;  // guarded by httpJobsLock
};

// Registers a fetch; a later registration of the same id waits behind it.
void registerFetch(int32_t id, HttpCallback callback);

// Unlinks and returns the first registration of the id, or none.
std::optional<FetchReq> takeFetchRequest(int32_t id);

// Starts a job for the registration of the id; nothing when none is there.
void fetchWithHttp(int32_t id, const Url& url);

// Drops finished jobs from the list, appends this one and runs it on a
// detached thread; when no thread starts, the job is marked done unrun.
void startHttpJob(std::shared_ptr<HttpJob> job);

// The job's thread body: httpGet, the result posted to the main run loop
// (when one is installed), then the job marked done.
void runHttpJob(const std::shared_ptr<HttpJob>& job);

// The main run loop that results are posted to (none: results are dropped).
void setMainRunLoop(std::shared_ptr<RunLoop> loop);

// Whether the job has finished (read under httpJobsLock).
bool isHttpJobDone(const HttpJob& job);

}  // namespace ot
