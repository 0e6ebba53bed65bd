// printf-style output to standard output, written straight to descriptor 1
// (no stdio buffer), so its lines keep their order with the log's lines
// when output is a pipe. Callable from any thread; no lock.
#pragma once

namespace ot {

// Formats as printf does and writes the text unchanged, adding no line
// feed; false when the format fails or the write does.
bool printFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace ot
