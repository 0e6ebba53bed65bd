/*
 * Decides whether the environment or the program's stored settings ask for a GPU, and prunes stale
 * learned records. programSettings opens the store named after the program once per process.
 * Before anything reads it, it removes learned keys from older versions, or all of them when
 * OT_PAR_FORGET is set. wantsGpuWarmUp checks environment variables first and only then scans that
 * store.
 */
#include "par/learned_settings.h"

#include <cstddef>
#include <optional>

#include "runtime/base/environment.h"
#include "runtime/base/process.h"

namespace ot {
namespace {

// A learned record's value asks for a GPU when its second, third or fourth
// comma-separated field (empty fields count) is not "-1".
bool learnedRecordWantsGpu(std::string_view value) {
  size_t at = 0;
  // Fields 1 to 3 are checked: "a,-1,-1,-1" asks for no GPU, "a,-1,5" asks for one, and a value
  // with fewer fields stops at its last.
  for (int field = 0; field < 4; ++field) {
    size_t comma = value.find(',', at);
    std::string_view text = value.substr(at, comma == std::string_view::npos ? value.npos : comma - at);
    if (field >= 1 && text != "-1") return true;
    if (comma == std::string_view::npos) return false;
    at = comma + 1;
  }
  return false;
}

}  // namespace

std::string currentLearnedPrefix(std::string_view family) {
  // "par." + word + ".v" + version + "."
  std::string_view word = family.substr(4, family.size() - 5);
  std::string prefix = "par.";
  prefix.append(word).append(".v").append(kLearnedVersion).append(".");
  return prefix;
}

std::string programStoreName(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return "ot-program";
  // Trailing separators are dropped before the last one is found, so "dir/tool.exe/" still gives
  // "tool".
  std::string_view path = arguments.front();
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  size_t slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  constexpr std::string_view kExe = ".exe";
  if (name.ends_with(kExe)) name.remove_suffix(kExe.size());
  return name.empty() ? "ot-program" : std::string(name);
}

void forgetLearnedSettings(Settings& store) {
  bool forget = !environmentVariable("OT_PAR_FORGET").empty();
  bool removed = false;
  for (const std::string& key : settingsKeys(store)) {
    bool family = false;
    bool current = false;
    for (std::string_view prefix : kLearnedFamilies) {
      family = family || key.starts_with(prefix);
      // A key is stale when it belongs to a learned family but not to that family's
      // current-version prefix.
      current = current || key.starts_with(currentLearnedPrefix(prefix));
    }
    if (family && (forget || !current)) {
      settingsRemove(store, key);
      removed = true;
    }
  }
  if (removed) settingsSave(store);  // kept in memory only when it cannot be saved
}

const Settings& programSettings() {
  // As a function-local static, the store is opened and pruned once, on first use.
  static const Settings store = [] {
    Settings opened = settingsOpen(programStoreName(processArguments()));
    forgetLearnedSettings(opened);
    return opened;
  }();
  return store;
}

bool storeWantsGpu(const Settings& store) {
  const std::string learned = currentLearnedPrefix("par.learned.");
  for (size_t i = 0; i < store.keys.size(); ++i) {
    const std::string& key = store.keys[i];
    const std::string& value = store.values[i];
    if (key.starts_with(learned)) {
      if (learnedRecordWantsGpu(value)) return true;
    } else if (key.starts_with("par.") && value == "gpu") {
      return true;
    }
  }
  return false;
}

bool wantsGpuWarmUp() {
  // OT_PAR_WARMUP=0 wins over everything else; OT_PAR then decides before the store is read.
  if (environmentVariable("OT_PAR_WARMUP") == "0") return false;
  std::string par = environmentVariable("OT_PAR");
  if (par == "cpu") return false;
  if (par == "gpu" || par == "gpus" || par == "all") return true;
  return storeWantsGpu(programSettings());
}

}  // namespace ot
