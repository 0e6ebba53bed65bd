/*
 * Formats into a stack buffer, or into a heap string when the text is longer, and writes it to
 * descriptor 1.
 */
#include "runtime/base/print.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "runtime/base/log.h"

namespace ot {

bool printFormat(const char* format, ...) {
  char small[1024];
  va_list arguments;
  va_start(arguments, format);
  int length = std::vsnprintf(small, sizeof small, format, arguments);
  va_end(arguments);
  if (length < 0) return false;
  if (static_cast<size_t>(length) < sizeof small) return writeAll(1, small, static_cast<size_t>(length));
  // The first pass gave the full length; the list must be started again because that pass consumed
  // it. The extra byte holds vsnprintf's NUL.
  std::string large(static_cast<size_t>(length) + 1, '\0');
  va_start(arguments, format);
  std::vsnprintf(large.data(), large.size(), format, arguments);
  va_end(arguments);
  // Writes the text without its terminating NUL.
  return writeAll(1, large.data(), static_cast<size_t>(length));
}

}  // namespace ot
