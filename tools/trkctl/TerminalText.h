#ifndef TRKCTL_TERMINALTEXT_H
#define TRKCTL_TERMINALTEXT_H

// Text from elsewhere (a remote log) on the operator's terminal: a control
// sequence in it could move the cursor, retitle the window or hide lines, so
// control characters are shown as escapes ("\x1b") instead, as journalctl
// does. Line feeds and tabs stay.

#include <QString>

QString VisibleControls(const QString &text);

#endif
