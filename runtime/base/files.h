// Whole-file reading and writing on top of the process's descriptor table,
// and the atomic replacement the settings store saves with. Callable from
// any thread; each call uses its own descriptor and takes no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ot {

// The largest file a whole-file read gives: buffers carry a 32-bit length.
inline constexpr uint64_t kFileBytesMax = 0xffffffffu;

// Every byte of the file; none when it cannot be opened, a read fails or it
// holds more than kFileBytesMax bytes.
std::optional<std::vector<uint8_t>> filesRead(std::string_view path);

// filesRead as a text of the same bytes (an empty file gives "").
std::optional<std::string> filesReadText(std::string_view path);

// Creates or empties the file and writes every byte; true when all were
// written. Empty bytes leave an empty file and answer true.
bool filesWrite(std::string_view path, std::span<const uint8_t> bytes);
bool filesWrite(std::string_view path, std::string_view text);

// Replaces the file as one step: the bytes go to "<path>.tmp.<pid>.<tid>"
// in the same directory, are flushed to the disk and renamed over the path,
// so a reader or a crash sees the old file or the new one, never a torn one.
// An existing file's permission bits carry over. On any failure the
// temporary is removed, the old file is left as it was and the answer is
// false.
bool filesWriteAtomic(std::string_view path, std::span<const uint8_t> bytes);
bool filesWriteAtomic(std::string_view path, std::string_view text);

// True when the path exists afterwards: makes the one directory (no
// parents), so an existing directory answers true; "" answers false.
bool filesCreateDirectory(std::string_view path);

// True when a file or directory exists at the path.
bool filesExists(std::string_view path);

// Module set-up that the daemon's start-up calls before anything else. The
// descriptor table is made on first use, so there is nothing to set up here.
inline void initFilesStatics() {}

}  // namespace ot
