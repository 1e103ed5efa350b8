#ifndef RVXSERVER_ANONYMOUSLOGGATE_H
#define RVXSERVER_ANONYMOUSLOGGATE_H

// Log lines about sessions that never logged in. Anyone may open and close
// connections in a loop; unchecked, their lines would push the log's history
// out within a minute. A few lines a second pass; beyond them the lines are
// counted and one summary line a second tells how many were left out.

// True: write the line (or the lines of one event). False: it was counted.
bool AnonymousLogAdmit();
// Writes the summary when lines were left out in a window that has ended.
// Called about once a second.
void AnonymousLogFlush();

namespace rvx {
inline constexpr int kAnonymousLogLinesPerSecond = 5;
}

#endif
