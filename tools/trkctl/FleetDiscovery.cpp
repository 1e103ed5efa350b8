/*
 * Searches for services over UDP with two sockets: one sends, with broadcast allowed, and one is
 * bound to the reply port and only listens. The request goes once to each broadcast and to each
 * resolved named or known address. A loop then polls the reply socket until the deadline, asking
 * silent direct addresses again at fixed fractions of the window. Each first answer from an
 * address is stored in a map keyed by the sender's address and passed to onAnswer. At the end the
 * map yields the members that answered and the named ones that stayed silent, followed by named
 * hosts that had no address.
 */
#include "FleetDiscovery.h"

#include <QHostAddress>
#include <QHostInfo>
#include <arpa/inet.h>
#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "udp/UdpProtocol.h"

namespace trkctl {
namespace {

using Clock = std::chrono::steady_clock;

// Room for the answers of several thousand services arriving at once (each
// answer takes a few hundred bytes of buffer with the kernel's overhead).
constexpr int kReceiveBufferBytes = 16 * 1024 * 1024;
// Addresses still silent are asked again at these fractions of the window.
constexpr int kAskAgainAt[] = {25, 50, 75};
// The receive buffer for one datagram; 64 KiB covers any UDP payload, so nothing is cut short.
constexpr int kMaxDatagram = 65536;
// How long a broadcast's answers are still taken once everyone expected answered.
constexpr int kSettleMs = 250;

// Owns one descriptor and closes it on every return from DiscoverFleet; a failed socket()
// (negative) is not closed.
class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get() const { return m_fd; }

private:
    int m_fd;
};

// `to` is in host byte order, and the datagram always goes to the service's listen port. It is
// true only when the kernel took the whole datagram.
bool SendTo(int fd, quint32 to, const QByteArray &bytes)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(udp::kListenPort);
    sa.sin_addr.s_addr = htonl(to);
    return ::sendto(fd, bytes.constData(), size_t(bytes.size()), 0, reinterpret_cast<sockaddr *>(&sa), sizeof sa) ==
           bytes.size();
}

// A literal IPv4 address is used as is; otherwise a blocking name lookup gives its first IPv4
// address. A host with only IPv6 addresses resolves to null.
QHostAddress Resolve(const QString &host)
{
    QHostAddress a;
    if (a.setAddress(host) && a.protocol() == QAbstractSocket::IPv4Protocol)
        return a;
    for (const QHostAddress &x : QHostInfo::fromName(host).addresses())
        if (x.protocol() == QAbstractSocket::IPv4Protocol)
            return x;
    return QHostAddress();
}

// The kernel caps SO_RCVBUF at net.core.rmem_max; a privileged process may
// go beyond it. What was granted is reported (the kernel doubles the figure
// for its bookkeeping).
int SizeReceiveBuffer(int fd)
{
    int want = kReceiveBufferBytes;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
    int got = 0;
    socklen_t len = sizeof got;
    ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len);
    return got;
}

// "RVXUDP~|~CONFIG_CONNECT_SET~|~computer~|~run~|~...~|~repository~|~version"
bool ParseConnectSet(const QByteArray &datagram, FleetMember *m)
{
    // Exactly seven fields are required with the answer word in field 1; fields 0, 4 and 5 are not
    // checked or kept.
    const QStringList f = udp::ParseText(datagram).split(QStringLiteral("~|~"));
    if (f.size() != 7 || f[1] != QLatin1String("CONFIG_CONNECT_SET"))
        return false;
    m->computer = f[2];
    m->service = f[3];
    m->version = f[6];
    return true;
}

}  // namespace

bool DiscoverFleet(const DiscoveryRequest &request, DiscoveryOutcome *outcome, QString *error)
{
    const auto begun = Clock::now();
    *outcome = DiscoveryOutcome();
    Fd listen(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    Fd send(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (listen.get() < 0 || send.get() < 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    int one = 1;
    setsockopt(listen.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The kernel refuses sendto to a broadcast address without SO_BROADCAST.
    setsockopt(send.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    outcome->receiveBufferBytes = SizeReceiveBuffer(listen.get());
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(udp::kReplyPort);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    // A taken reply port ends the search here, before anything is sent.
    if (::bind(listen.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        *error = QStringLiteral("cannot listen on UDP port %1: %2")
                     .arg(udp::kReplyPort)
                     .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    const QByteArray ask = udp::SerializeText(QStringLiteral("RVXUDP|CONFIG_CONNECT_GET"));
    std::map<quint32, FleetMember> found;   // by address, so the order is stable
    std::vector<FleetMember> unresolved;     // named hosts without an address
    std::vector<quint32> direct;             // named and known, asked one by one
    bool sent = false;
    for (const QString &b : request.broadcasts) {
        const QHostAddress a = Resolve(b);
        // A broadcast that does not resolve fails the whole search, even though datagrams to
        // earlier broadcasts may already be out.
        if (a.isNull()) {
            *error = QStringLiteral("%1 is not an IPv4 address").arg(b);
            return false;
        }
        // The send comes first in the expression so that it happens even when `sent` is already
        // true; `sent` ends up true if any datagram went out.
        sent = SendTo(send.get(), a.toIPv4Address(), ask) || sent;
        ++outcome->asked;
    }
    // A named host without an address is listed unasked, and a known one is dropped. An address
    // met a second time, for example a known host already named, is asked once and keeps its first
    // role.
    auto expect = [&](const QString &host, bool listed) {
        const QHostAddress a = Resolve(host);
        if (a.isNull()) {
            if (listed) {
                FleetMember m;
                m.address = host;
                m.named = true;
                unresolved.push_back(m);
            }
            return;
        }
        const quint32 addr = a.toIPv4Address();
        if (found.count(addr))
            return;
        FleetMember &m = found[addr];
        m.address = a.toString();
        m.named = true;
        direct.push_back(addr);
        sent = SendTo(send.get(), addr, ask) || sent;
        ++outcome->asked;
    };
    for (const QString &h : request.named)
        expect(h, true);
    // Named hosts are resolved first, so the first namedCount entries of `direct` are the named
    // addresses.
    const size_t namedCount = found.size();
    for (const QString &h : request.known)
        expect(h, false);
    // Known addresses are listed only when they answer.
    std::map<quint32, bool> listedWhenSilent;
    {
        size_t i = 0;
        // Example: named {A} and known {B, A} give direct [A, B] and namedCount 1, so A is listed
        // when silent and B is not.
        for (quint32 addr : direct)
            listedWhenSilent[addr] = i++ < namedCount;
    }
    if (!sent) {
        outcome->unsent = true;
        *error = QStringLiteral("the request could not be sent: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }

    // The deadline counts from the start, so the time spent on setup and name lookups is part of
    // the window.
    auto deadline = begun + std::chrono::milliseconds(request.windowMs);
    size_t askAgain = 0;
    size_t directAnswered = 0;
    int answered = 0;
    bool complete = false;
    QByteArray buf(kMaxDatagram, '\0');
    for (;;) {
        // Completion needs every direct address answered and at least `expected` answers in all.
        // With nothing direct and nothing expected it never triggers, and the whole window is
        // waited. Without broadcasts the loop stops at once. With broadcasts, a 3000 ms window
        // ends 250 ms later, and a 400 ms window ends 100 ms later.
        if (!complete && directAnswered == direct.size() && answered >= request.expected &&
            (!direct.empty() || request.expected > 0)) {
            complete = true;
            if (request.broadcasts.isEmpty())
                break;
            // Everyone expected is in; answers to the broadcast from computers
            // not known yet come within moments of theirs.
            deadline = std::min(deadline, Clock::now() + std::chrono::milliseconds(
                                                             std::min(kSettleMs, request.windowMs / 4)));
        }
        const auto now = Clock::now();
        if (now >= deadline)
            break;
        // With a 3000 ms window, silent direct addresses are asked again at 750, 1500 and 2250 ms.
        // Each pass of the loop takes at most one stage, so stages passed during a long poll are
        // caught up on the following passes.
        if (askAgain < sizeof kAskAgainAt / sizeof kAskAgainAt[0] &&
            now >= begun + std::chrono::milliseconds(request.windowMs * kAskAgainAt[askAgain] / 100)) {
            ++askAgain;
            for (quint32 addr : direct) {
                if (!found[addr].answered) {
                    SendTo(send.get(), addr, ask);
                    ++outcome->asked;
                }
            }
        }
        // Sleeps until the next re-ask point or the deadline, whichever comes first; the timeout
        // is at least 1 ms, so a time already due is not polled with 0.
        auto wakeAt = deadline;
        if (askAgain < sizeof kAskAgainAt / sizeof kAskAgainAt[0])
            wakeAt = std::min(wakeAt, begun + std::chrono::milliseconds(request.windowMs * kAskAgainAt[askAgain] / 100));
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wakeAt - now).count();
        pollfd p{listen.get(), POLLIN, 0};
        // A time-out or a poll error goes back to the deadline and re-ask checks.
        if (::poll(&p, 1, int(std::max<qint64>(left, 1))) <= 0)
            continue;
        // Everything queued, without a poll per datagram.
        for (;;) {
            sockaddr_in from{};
            socklen_t fromLen = sizeof from;
            const ssize_t n = ::recvfrom(listen.get(), buf.data(), size_t(buf.size()), MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr *>(&from), &fromLen);
            // MSG_DONTWAIT makes an empty queue end this drain instead of blocking.
            if (n <= 0)
                break;
            FleetMember answer;
            // Datagrams that are not a connect answer are skipped and not counted as received.
            if (!ParseConnectSet(QByteArray::fromRawData(buf.constData(), int(n)), &answer))
                continue;
            ++outcome->received;
            // Answers are matched by the address they came from, not by anything inside them.
            const quint32 addr = ntohl(from.sin_addr.s_addr);
            auto it = found.find(addr);
            const bool wasDirect = it != found.end() && it->second.named;
            // Only the first answer per address is recorded; `received` above still counts
            // repeats.
            if (it != found.end() && it->second.answered)
                continue;   // a repeat: the second ask crossed the first answer
            // An address heard only through a broadcast gets its entry here.
            FleetMember &m = found[addr];
            m.address = QHostAddress(addr).toString();
            m.computer = answer.computer;
            m.service = answer.service;
            m.version = answer.version;
            m.answered = true;
            // A known address that answers is not marked named; `wasDirect` is checked first, so a
            // broadcast-only address adds no entry to listedWhenSilent.
            m.named = wasDirect && listedWhenSilent[addr];
            ++answered;
            if (wasDirect)
                ++directAnswered;
            // The callback runs inside the drain loop, so the time it takes delays reading the
            // datagrams still queued.
            if (request.onAnswer)
                request.onAnswer(m);
        }
    }
    // The members come out in address order. A silent entry is kept only if it was named;
    // unresolved named hosts follow at the end.
    for (auto &entry : found) {
        const auto silent = listedWhenSilent.find(entry.first);
        if (!entry.second.answered && (silent == listedWhenSilent.end() || !silent->second))
            continue;   // known from before, silent now: not listed
        outcome->members.push_back(entry.second);
    }
    for (const FleetMember &m : unresolved)
        outcome->members.push_back(m);
    // The elapsed time includes socket setup and name resolution.
    outcome->elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun).count();
    return true;
}

}  // namespace trkctl
