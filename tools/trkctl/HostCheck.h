#ifndef TRKCTL_HOSTCHECK_H
#define TRKCTL_HOSTCHECK_H

// Telling "no such host" and "nothing answers" apart before and after a
// command talks to a service, so the operator reads the real fault.

#include <QString>

namespace trkctl {

// Whether `host` is an address or a name that resolves. `error` says which
// and what to check.
bool HostResolves(const QString &host, QString *error);

// What "no answer over UDP" likely means: the ports and their direction.
// `refused`: the computer said nothing listens on the request port.
QString UdpNoAnswerAdvice(const QString &host, int waitedMs, bool refused);

// What a failed TCP session to host:port likely means; tries a plain
// connection (bounded by `timeoutMs`) to tell "nothing listens" from
// "unreachable" and "refused by the service".
QString TcpFailureAdvice(const QString &host, int port, int timeoutMs);

}  // namespace trkctl

#endif
