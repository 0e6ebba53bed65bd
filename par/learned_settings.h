// The program's own settings store and the upkeep of its learned keys, and
// the start-up decision whether to open a GPU in the background. Callable
// from any thread: the store is opened and tidied once, under a once-guard,
// and only read afterwards (this system writes no learned keys).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runtime/base/settings.h"

namespace ot {

// The version every current learned key carries.
inline constexpr std::string_view kLearnedVersion = "1.0.4";

// The four families of learned keys, and their current prefixes
// ("par.learned." -> "par.learned.v1.0.4.").
inline constexpr std::string_view kLearnedFamilies[] = {"par.learned.", "par.measuring.",
                                                        "par.runs.", "par.resident."};
std::string currentLearnedPrefix(std::string_view family);

// The store's name for a process's arguments: the last path component of
// argument 0 ("/" and "\" both separate, trailing ones dropped) without a
// final ".exe", else "ot-program".
std::string programStoreName(const std::vector<std::string>& arguments);

// The program's store, named after argument 0; the first call opens it and
// removes its stale learned keys.
const Settings& programSettings();

// Removes learned keys of other versions (every learned key when
// OT_PAR_FORGET is set) and saves the store when it removed any. Keys
// outside the learned families are never touched.
void forgetLearnedSettings(Settings& store);

// Whether the program should open a GPU in the background at start-up:
// OT_PAR_WARMUP "0" never; OT_PAR "cpu" never, "gpu", "gpus" or "all"
// always; else what the program's store shows (storeWantsGpu).
bool wantsGpuWarmUp();

// Whether a store shows a GPU choice: a current learned record whose second,
// third or fourth field is not "-1", or another "par." key whose value is
// "gpu".
bool storeWantsGpu(const Settings& store);

}  // namespace ot
