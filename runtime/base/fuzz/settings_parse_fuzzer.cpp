// Drives the settings file parser with arbitrary bytes, as a hostile or
// damaged ".conf" file would. The store it builds must hold unique, non-empty
// keys, and its file form must read back to the same store.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "runtime/base/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ot::Settings store;
  ot::settingsParse(store, std::string_view(reinterpret_cast<const char*>(data), size));
  if (store.keys.size() != store.values.size()) std::abort();
  for (size_t i = 0; i < store.keys.size(); ++i) {
    const std::string& key = store.keys[i];
    if (key.empty() || key.find('\n') != std::string::npos ||
        store.values[i].find('\n') != std::string::npos ||
        ot::settingsKeyIndex(store, key) != static_cast<int32_t>(i)) {
      std::abort();
    }
  }
  std::string text = ot::settingsText(store);
  ot::Settings reread;
  ot::settingsParse(reread, text);
  if (reread.keys != store.keys || reread.values != store.values) std::abort();
  return 0;
}
