// A settings store: a named, ordered set of text keys with text values that
// outlives the process, kept in a ".conf" file, loaded whole when opened and
// written back whole, atomically, by settingsSave. No lock: one thread uses a
// store at a time; two stores of one name are independent snapshots.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ot {

// Change a store only through the functions below: they keep the keys
// unique and the two lists parallel.
struct Settings {
  std::vector<std::string> keys;    // store order (file order); no two byte-equal
  std::vector<std::string> values;  // the value of the key at the same index
  // The backing file; none for a store that lives in memory only (its save
  // answers false). Callers may show it to say which file holds a key.
  std::optional<std::string> filePath;
};

// The store of that name, name used unchanged: "$OTK_SETTINGS_DIR/<name>.conf"
// (directory text unchanged) when OTK_SETTINGS_DIR is set, else
// "<config>/otk/<name>.conf" where <config> is $XDG_CONFIG_HOME when it is an
// absolute path, else "<home>/.config"; with no home at all, a store in
// memory. Opening never fails: a missing or unreadable file gives an empty
// store that a later save creates.
Settings settingsOpen(std::string_view name);

// A store on that path, loaded from the file when it can be read; an empty
// path gives a store in memory.
Settings settingsOpenFile(std::string_view path);

// The value of the key (the stored text itself, valid until the store
// changes); none when the key is absent. Keys compare by exact bytes.
std::optional<std::string_view> settingsGet(const Settings& store, std::string_view key);

// The keys in store order, as a new list.
std::vector<std::string> settingsKeys(const Settings& store);

// An empty key changes nothing; an existing key gets the new value in its
// place; a new key is appended.
void settingsSet(Settings& store, std::string_view key, std::string_view value);

// Removes the key and its value, keeping the order of the rest; an absent
// key changes nothing.
void settingsRemove(Settings& store, std::string_view key);

// The index of the key, or -1 when it is absent.
int32_t settingsKeyIndex(const Settings& store, std::string_view key);

// The file form: per entry, key " = " value "\n"; no header, quoting or
// escaping. A key holding "=", CR or LF, or beginning with "#" or a blank,
// and a value holding LF or with blanks at its ends, do not read back
// unchanged.
std::string settingsText(const Settings& store);

// Replaces all entries with those of a file text (any bytes): lines split
// at LF and trimmed of space, tab, CR and LF; empty lines, lines beginning
// with "#" and lines without "=" are skipped; the key is the trimmed text
// before the first "=" (an empty key skips the line), the value the trimmed
// rest. A later line of the same key replaces the value in its first place.
void settingsParse(Settings& store, std::string_view text);

// Writes the store's file whole and atomically (a torn file would lose the
// learned keys and reopen trust for every pinned certificate), creating the
// directories that lead to it first; false for a store in memory or when the
// write fails, in which case the old file is left as it was.
bool settingsSave(const Settings& store);

// Makes each directory that leads to a file path, from the outermost; only
// "/" separates, a leading "/" makes none and the last component is not
// made. Failures are ignored.
void createParentDirectories(std::string_view path);

}  // namespace ot
