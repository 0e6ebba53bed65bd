// The report lines of the browse and the responder: written at information
// level with no channel, only while OT_PAR_REPORT is non-empty (read again
// for every line). Callable from any thread.
#pragma once

namespace ot {

// printf-style; the line must not end in "\n".
void logMdnsReport(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace ot
