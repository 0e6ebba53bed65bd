// The remote worker's log lines: report lines, written only while
// OT_PAR_REPORT is non-empty (read again for every line), and the few that
// are always written. Texts from peers and from the environment (hosts,
// daemon names, pools) pass through them, so control bytes become '?' and no
// such text can forge a line of its own. Any thread; no lock.
#pragma once

namespace ot {

// OT_PAR_REPORT is non-empty.
bool remoteReportsOn();

// printf-style; the line must not end in "\n".
void remoteReport(const char* format, ...) __attribute__((format(printf, 1, 2)));
void remoteNotice(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace ot
