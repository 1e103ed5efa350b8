#ifndef CORE_LOGTEXT_H
#define CORE_LOGTEXT_H

// Texts that come from clients, datagrams or linked servers, as they may
// appear in a log line: at most kLogTextMax bytes of them, then
// "…(N bytes)" with the full size. One request must never be able to fill
// the log with a single item. Every site that logs such a text goes through
// one of these.

#include <QByteArray>
#include <QString>
#include <string>

inline constexpr int kLogTextMax = 256;

QString LogCap(const QString &text);
QString LogCap(const QByteArray &utf8);
std::string LogCap(const std::string &utf8);

#endif
