// The daemon's per-slice report lines, written with OT_PAR_REPORT "2": a
// slice a program sent, a result slice the daemon sent back, and a held
// slice the cache no longer had under the program's hash. Hashes print as
// signed decimals, as programs print them. Any thread; no lock.
#pragma once

#include <cstdint>

#include "daemon/stores/slice_cache.h"

namespace ot {

// True when OT_PAR_REPORT is "2" now.
bool reportsSlices();

// "otd: cache: <key> received at <hash>"
void reportSliceReceived(const SliceKey& key, uint64_t hash);
// "otd: cache: <key> written at <hash>"
void reportSliceWritten(const SliceKey& key, uint64_t hash);
// "otd: cache: <key> wanted at <hash>, held at <held>" (held 0: no entry)
void reportSliceMissed(const SliceKey& key, uint64_t hash, uint64_t held);

}  // namespace ot
