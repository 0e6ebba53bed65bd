#include "daemon/tiles/slice_reports.h"

#include <cinttypes>
#include <cstdio>

#include "runtime/base/environment.h"
#include "runtime/base/log.h"

namespace ot {

namespace {

int64_t printed(uint64_t hash) { return static_cast<int64_t>(hash); }

// "otd: cache: <key> <what> at <hash>"
void reportSlice(const SliceKey& key, const char* what, uint64_t hash) {
  char line[160];
  std::snprintf(line, sizeof line, "otd: cache: %s %s at %" PRId64, key.text().c_str(), what,
                printed(hash));
  logInfo(line);
}

}  // namespace

bool reportsSlices() { return environmentVariable("OT_PAR_REPORT") == "2"; }

void reportSliceReceived(const SliceKey& key, uint64_t hash) { reportSlice(key, "received", hash); }

void reportSliceWritten(const SliceKey& key, uint64_t hash) { reportSlice(key, "written", hash); }

void reportSliceMissed(const SliceKey& key, uint64_t hash, uint64_t held) {
  char line[192];
  std::snprintf(line, sizeof line, "otd: cache: %s wanted at %" PRId64 ", held at %" PRId64,
                key.text().c_str(), printed(hash), printed(held));
  logInfo(line);
}

}  // namespace ot
