/*
 * Turns log events into whole lines on standard output. logMessage drops low levels, prefixes a
 * channel and picks a method of defaultLogger, and ConsoleLogger builds each line in one string
 * before writeAll writes it.
 */
#include "runtime/base/log.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "runtime/base/until_nul.h"

namespace ot {

bool writeAll(int fd, const void* bytes, size_t length) {
  const char* p = static_cast<const char*>(bytes);
  while (length > 0) {
    ssize_t n = ::write(fd, p, length);
    // A write cut short by a signal is tried again with the same bytes.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // a write that takes nothing would loop forever
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

void ConsoleLogger::writeLine(std::string_view label, std::string_view message) {
  message = untilNul(message);
  std::string line;
  // One allocation, and the whole line goes to a single write call.
  line.reserve(label.size() + message.size() + 1);
  line.append(label).append(message).push_back('\n');
  writeAll(fd_, line.data(), line.size());  // a failing stdout is ignored
}

void ConsoleLogger::error(std::string_view message) { writeLine("error: ", message); }
void ConsoleLogger::warning(std::string_view message) { writeLine("warning: ", message); }
void ConsoleLogger::info(std::string_view message) { writeLine("", message); }
void ConsoleLogger::debug(std::string_view message) { writeLine("debug: ", message); }

Logger& defaultLogger() {
  static ConsoleLogger logger(1);
  return logger;
}

void logMessage(std::optional<std::string_view> channel, uint8_t level,
                std::optional<std::string_view> message) {
  // The debug level is dropped here, so logMessage never reaches Logger::debug.
  if (level < kLogInfo || !message) return;
  std::string text;
  std::string_view body = *message;
  // A channel that is empty once cut at its NUL counts as no channel.
  if (channel && !untilNul(*channel).empty()) {
    text.append(untilNul(*channel)).append(": ").append(untilNul(*message));
    body = text;
  }
  Logger& logger = defaultLogger();
  // Any level above kLogError is logged as an error too.
  if (level >= kLogError) {
    logger.error(body);
  } else if (level == kLogWarning) {
    logger.warning(body);
  } else {
    logger.info(body);
  }
}

void logInfoFormat(const char* format, ...) {
  va_list values;
  va_start(values, format);
  // The list is handed on once and consumed there, then ended here.
  logInfoFormatV(format, values);
  va_end(values);
}

void logInfoFormatV(const char* format, va_list values) {
  char line[1024];
  // A negative result is a formatting failure, and the line is dropped; a longer text is cut to
  // 1023 bytes and its NUL.
  if (vsnprintf(line, sizeof line, format, values) < 0) return;
  logInfo(line);
}

}  // namespace ot
