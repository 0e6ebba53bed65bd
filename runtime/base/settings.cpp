/*
 * Keeps each settings store as two parallel vectors, keys and values, sharing one index per entry.
 * settingsKeyIndex's linear search is the lookup that settingsGet, settingsSet and settingsRemove
 * all use. settingsOpen picks a path from the environment, and settingsOpenFile loads it through
 * settingsParse, which passes each line through parseLine into settingsSet, so a repeated key
 * collapses into its first place. settingsSave renders settingsText and writes it whole after
 * making the parent directories.
 */
#include "runtime/base/settings.h"

#include "runtime/base/environment.h"
#include "runtime/base/files.h"
#include "runtime/base/trim_blanks.h"

namespace ot {
namespace {

// Reads one line into the store: skips blanks, comments and lines without
// "=" or without a key.
void parseLine(Settings& store, std::string_view line) {
  line = trimBlanks(line);
  // The "#" test comes after trimming, so an indented "  # note" is a comment too.
  if (line.empty() || line.front() == '#') return;
  // Only the first "=" splits, so "a = b = c" gives key "a" and value "b = c".
  size_t equals = line.find('=');
  if (equals == std::string_view::npos) return;
  std::string_view key = trimBlanks(line.substr(0, equals));
  if (key.empty()) return;
  settingsSet(store, key, trimBlanks(line.substr(equals + 1)));
}

// The directory that holds the stores when OTK_SETTINGS_DIR is not set, or
// "" when there is no home to put it in.
std::string configDirectory() {
  std::string xdg = environmentVariable("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored and the home fallback used instead.
  if (!xdg.empty() && xdg.front() == '/') return xdg;
  std::string home = homeDirectory();
  return home.empty() ? std::string() : home + "/.config";
}

}  // namespace

Settings settingsOpen(std::string_view name) {
  std::string directory = environmentVariable("OTK_SETTINGS_DIR");
  if (!directory.empty()) {
    return settingsOpenFile(directory + "/" + std::string(name) + ".conf");
  }
  std::string config = configDirectory();
  // With no home at all the store has no filePath, so it lives in memory and its save answers
  // false.
  if (config.empty()) return Settings{};
  return settingsOpenFile(config + "/otk/" + std::string(name) + ".conf");
}

Settings settingsOpenFile(std::string_view path) {
  Settings store;
  if (path.empty()) return store;
  store.filePath = std::string(path);
  // An unreadable or missing file still keeps filePath, so a later save creates it.
  if (std::optional<std::string> text = filesReadText(path)) settingsParse(store, *text);
  return store;
}

int32_t settingsKeyIndex(const Settings& store, std::string_view key) {
  for (size_t i = 0; i < store.keys.size(); ++i) {
    if (store.keys[i] == key) return static_cast<int32_t>(i);
  }
  return -1;
}

std::optional<std::string_view> settingsGet(const Settings& store, std::string_view key) {
  int32_t index = settingsKeyIndex(store, key);
  if (index < 0) return std::nullopt;
  // The view points into store.values and is valid only until the store changes.
  return std::string_view(store.values[static_cast<size_t>(index)]);
}

std::vector<std::string> settingsKeys(const Settings& store) { return store.keys; }

void settingsSet(Settings& store, std::string_view key, std::string_view value) {
  if (key.empty()) return;
  int32_t index = settingsKeyIndex(store, key);
  if (index >= 0) {
    store.values[static_cast<size_t>(index)] = std::string(value);
    return;
  }
  store.keys.emplace_back(key);
  store.values.emplace_back(value);
}

void settingsRemove(Settings& store, std::string_view key) {
  int32_t index = settingsKeyIndex(store, key);
  if (index < 0) return;
  // Both lists are erased at the same index to stay parallel.
  store.keys.erase(store.keys.begin() + index);
  store.values.erase(store.values.begin() + index);
}

std::string settingsText(const Settings& store) {
  std::string text;
  for (size_t i = 0; i < store.keys.size(); ++i) {
    // An entry with key "port" and value "80" becomes the line "port = 80".
    text.append(store.keys[i]).append(" = ").append(store.values[i]).push_back('\n');
  }
  return text;
}

void settingsParse(Settings& store, std::string_view text) {
  store.keys.clear();
  store.values.clear();
  for (;;) {
    size_t lineFeed = text.find('\n');
    parseLine(store, text.substr(0, lineFeed));
    // A last line without LF is still parsed; text ending in LF leaves an empty final piece, which
    // parseLine skips.
    if (lineFeed == std::string_view::npos) break;
    text.remove_prefix(lineFeed + 1);
  }
}

bool settingsSave(const Settings& store) {
  if (!store.filePath) return false;
  // Directory failures are ignored here; a missing directory shows up as the failed write.
  createParentDirectories(*store.filePath);
  return filesWriteAtomic(*store.filePath, settingsText(store));
}

void createParentDirectories(std::string_view path) {
  // The scan starts at 1 so a leading "/" gives no empty prefix: "/a/b/c.conf" makes "/a" and then
  // "/a/b".
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] == '/') filesCreateDirectory(path.substr(0, i));
  }
}

}  // namespace ot
