// The process's log: one line per event on standard output.
//
// logMessage may be called from any thread and takes no lock; each line is
// built whole and handed to write(2) in one piece, so lines of different
// threads never mix within a line (up to PIPE_BUF bytes on a pipe).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ot {

enum LogLevel : uint8_t {
  kLogDebug = 0,
  kLogInfo = 1,
  kLogWarning = 2,
  kLogError = 3,
};

// The sink behind logMessage. Messages are cut at their first NUL byte.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void error(std::string_view message) = 0;
  virtual void warning(std::string_view message) = 0;
  virtual void info(std::string_view message) = 0;
  virtual void debug(std::string_view message) = 0;
  virtual std::string describe() const = 0;
};

// Writes "error: ", "warning: ", nothing or "debug: ", the message and "\n"
// to a descriptor (standard output for the default logger).
class ConsoleLogger final : public Logger {
 public:
  explicit ConsoleLogger(int fd = 1) : fd_(fd) {}
  void error(std::string_view message) override;
  void warning(std::string_view message) override;
  void info(std::string_view message) override;
  void debug(std::string_view message) override;
  std::string describe() const override { return "ConsoleLogger"; }

 private:
  void writeLine(std::string_view label, std::string_view message);
  int fd_;
};

// The process's one ConsoleLogger, made on first use (safe under concurrent
// first use) and kept for the life of the process.
Logger& defaultLogger();

// Levels below information are dropped, as is a missing message. A non-empty
// channel is written before the message as "channel: ".
void logMessage(std::optional<std::string_view> channel, uint8_t level,
                std::optional<std::string_view> message);

// Shorthand for the callers of this system, which pass no channel.
inline void logInfo(std::string_view message) { logMessage(std::nullopt, kLogInfo, message); }
inline void logWarning(std::string_view message) { logMessage(std::nullopt, kLogWarning, message); }
inline void logError(std::string_view message) { logMessage(std::nullopt, kLogError, message); }

// printf-style information lines (a line must not end in "\n"); lines
// longer than 1023 bytes are cut.
void logInfoFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logInfoFormatV(const char* format, va_list values) __attribute__((format(printf, 1, 0)));

// Writes all of bytes to fd, retrying after EINTR and short writes; false
// when a write fails. Shared by the logger and printFormat.
bool writeAll(int fd, const void* bytes, size_t length);

}  // namespace ot
