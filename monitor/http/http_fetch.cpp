/*
 * Runs registered fetches asynchronously. fetchWithHttp takes the registration for an id out of
 * pendingFetches, wraps its callback in an HttpJob and passes it to startHttpJob. startHttpJob
 * lists the job and starts a detached thread running runHttpJob. That thread does the blocking
 * httpGet, posts the callback to the main run loop and wakes the loop, and only then marks the job
 * done. Finished jobs stay in httpJobs until the next start prunes them.
 */
#include "monitor/http/http_fetch.h"

#include <list>
#include <mutex>
#include <vector>

#include "monitor/http/http_client.h"
#include "runtime/base/thread.h"

namespace ot {
namespace {

std::mutex fetchesLock;
// A list searched from the front, so a repeated id is served in registration order.
std::list<FetchReq> pendingFetches;      // guarded by fetchesLock
std::shared_ptr<RunLoop> mainRunLoop;    // guarded by fetchesLock

std::mutex httpJobsLock;
// Keeps each started job referenced until a start after it has finished.
std::vector<std::shared_ptr<HttpJob>> httpJobs;  // guarded by httpJobsLock

// Copies the pointer under the lock, so the post and wake in runHttpJob run without fetchesLock
// held.
std::shared_ptr<RunLoop> currentMainRunLoop() {
  std::lock_guard<std::mutex> hold(fetchesLock);
  return mainRunLoop;
}

}  // namespace

void registerFetch(int32_t id, HttpCallback callback) {
  std::lock_guard<std::mutex> hold(fetchesLock);
  pendingFetches.push_back({id, std::move(callback)});
}

std::optional<FetchReq> takeFetchRequest(int32_t id) {
  std::lock_guard<std::mutex> hold(fetchesLock);
  for (auto it = pendingFetches.begin(); it != pendingFetches.end(); ++it) {
    if (it->id == id) {
      FetchReq taken = std::move(*it);
      pendingFetches.erase(it);
      return taken;
    }
  }
  return std::nullopt;
}

void fetchWithHttp(int32_t id, const Url& url) {
  std::optional<FetchReq> request = takeFetchRequest(id);
  if (!request) return;
  startHttpJob(std::make_shared<HttpJob>(url, std::move(request->callback)));
}

void startHttpJob(std::shared_ptr<HttpJob> job) {
  {
    std::lock_guard<std::mutex> hold(httpJobsLock);
    std::vector<std::shared_ptr<HttpJob>> running;
    // Moving out of httpJobs is harmless because the old vector is swapped away and destroyed at
    // the end of this block.
    for (std::shared_ptr<HttpJob>& held : httpJobs) {
      if (!held->done) running.push_back(std::move(held));
    }
    running.push_back(job);
    httpJobs.swap(running);
  }
  if (std::optional<Thread> thread = startThread([job] { runHttpJob(job); })) {
    threadDetach(*thread);
    return;
  }
  // No thread to run it: it ends unrun, and the next start drops it.
  std::lock_guard<std::mutex> hold(httpJobsLock);
  job->done = true;
}

void runHttpJob(const std::shared_ptr<HttpJob>& job) {
  const HttpResponse response = httpGet(job->url);
  std::optional<std::string> body;
  // Status 0 is a failure, and the body is left as nullopt so the callback can tell it apart from
  // an empty body.
  if (response.status != 0) body.emplace(response.body.begin(), response.body.end());
  if (std::shared_ptr<RunLoop> loop = currentMainRunLoop()) {
    loop->post([status = response.status, body = std::move(body), callback = job->callback] {
      if (callback) callback(status, body);
    });
    wakeRunLoop(*loop);
  }
  // Marked done after the post, so a job seen as done has already handed its result to the loop.
  std::lock_guard<std::mutex> hold(httpJobsLock);
  job->done = true;
}

void setMainRunLoop(std::shared_ptr<RunLoop> loop) {
  std::lock_guard<std::mutex> hold(fetchesLock);
  mainRunLoop = std::move(loop);
}

bool isHttpJobDone(const HttpJob& job) {
  std::lock_guard<std::mutex> hold(httpJobsLock);
  return job.done;
}

}  // namespace ot
