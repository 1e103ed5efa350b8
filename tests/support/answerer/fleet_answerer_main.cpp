// trk-fleet-answerer: many computers' worth of UDP answers from one process,
// for the fleet benchmark and the fleet tests. It answers CONFIG_CONNECT_GET
// on port 1352 as a service would, from each of the addresses given (all of
// them for a broadcast, the one asked for a direct ask), naming computer N
// "PREFIX-N". With --hang-monitor it also accepts Monitor connections on
// port 9991 and never answers them: a computer whose service hangs.
//
//   trk-fleet-answerer --first A.B.C.D --count N [--prefix NAME] [--hang-monitor]
//
// The addresses A.B.C.D and the N-1 after it must be this network
// namespace's own (ip addr add ...): replies leave from them.
#include <QHostAddress>
#include <QString>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "udp/UdpProtocol.h"

namespace {

constexpr int kMonitorPort = 9991;
constexpr int kMaxHeld = 60000;   // hung Monitor connections kept at most
constexpr int kSendBufferBytes = 16 * 1024 * 1024;

volatile sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

struct Options {
    quint32 first = 0;
    int count = 0;
    std::string prefix = "synthetic";
    bool hangMonitor = false;
};

bool parse(int argc, char **argv, Options *o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--first" && i + 1 < argc) {
            QHostAddress h;
            if (!h.setAddress(QString::fromLocal8Bit(argv[++i])) || h.protocol() != QAbstractSocket::IPv4Protocol)
                return false;
            o->first = h.toIPv4Address();
        } else if (a == "--count" && i + 1 < argc) {
            o->count = std::atoi(argv[++i]);
        } else if (a == "--prefix" && i + 1 < argc) {
            o->prefix = argv[++i];
        } else if (a == "--hang-monitor") {
            o->hangMonitor = true;
        } else {
            return false;
        }
    }
    return o->first != 0 && o->count > 0 && o->count <= 1 << 20;
}

// One answer sent from `from` to the asker's reply port.
void answer(int fd, quint32 from, const sockaddr_in &asker, const Options &o)
{
    const int index = int(from - o.first) + 1;
    const QString text = QStringLiteral("RVXUDP~|~CONFIG_CONNECT_SET~|~%1~|~%2~|~0~|~~|~2.2.0.0")
                             .arg(QString::fromStdString(o.prefix + "-" + std::to_string(index)))
                             .arg(QStringLiteral("00000000-0000-4000-8000-%1").arg(index, 12, 10, QLatin1Char('0')));
    const QByteArray bytes = udp::SerializeText(text);
    sockaddr_in to = asker;
    to.sin_port = htons(udp::kReplyPort);
    char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    iovec iov{const_cast<char *>(bytes.constData()), size_t(bytes.size())};
    msghdr msg{};
    msg.msg_name = &to;
    msg.msg_namelen = sizeof to;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst.s_addr = htonl(from);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    // A full send buffer is waited out: every answer must leave.
    while (::sendmsg(fd, &msg, 0) < 0 && (errno == EAGAIN || errno == ENOBUFS || errno == EINTR) && !g_stop)
        ::usleep(200);
}

}  // namespace

int main(int argc, char **argv)
{
    Options o;
    if (!parse(argc, argv, &o)) {
        std::fprintf(stderr, "usage: trk-fleet-answerer --first A.B.C.D --count N [--prefix NAME] [--hang-monitor]\n");
        return 2;
    }
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    const int udpFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(udpFd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    ::setsockopt(udpFd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    int buffer = kSendBufferBytes;
    ::setsockopt(udpFd, SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(udp::kListenPort);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(udpFd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        std::perror("trk-fleet-answerer: bind 1352");
        return 1;
    }
    int tcpFd = -1;
    if (o.hangMonitor) {
        tcpFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ::setsockopt(tcpFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sa.sin_port = htons(kMonitorPort);
        if (::bind(tcpFd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || ::listen(tcpFd, 1024) != 0) {
            std::perror("trk-fleet-answerer: listen 9991");
            return 1;
        }
    }
    std::printf("trk-fleet-answerer: answering for %d computers\n", o.count);
    std::fflush(stdout);
    std::vector<int> held;
    QByteArray buf(65536, '\0');
    while (!g_stop) {
        pollfd p[2] = {{udpFd, POLLIN, 0}, {tcpFd, POLLIN, 0}};
        if (::poll(p, tcpFd >= 0 ? 2 : 1, 500) <= 0)
            continue;
        if (tcpFd >= 0 && (p[1].revents & POLLIN)) {
            int c;
            while ((c = ::accept4(tcpFd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) {
                if (int(held.size()) < kMaxHeld)
                    held.push_back(c);   // held open, never answered
                else
                    ::close(c);
            }
        }
        if (!(p[0].revents & POLLIN))
            continue;
        char control[CMSG_SPACE(sizeof(in_pktinfo))];
        sockaddr_in asker{};
        iovec iov{buf.data(), size_t(buf.size())};
        msghdr msg{};
        msg.msg_name = &asker;
        msg.msg_namelen = sizeof asker;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(udpFd, &msg, MSG_DONTWAIT);
        if (n <= 0)
            continue;
        const QString text = udp::ParseText(QByteArray::fromRawData(buf.constData(), int(n)));
        if (!text.startsWith(QLatin1String("RVXUDP|CONFIG_CONNECT_GET")))
            continue;
        quint32 to = 0;
        for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info;
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                to = ntohl(info.ipi_addr.s_addr);
            }
        }
        if (to >= o.first && to < o.first + quint32(o.count)) {
            answer(udpFd, to, asker, o);   // asked directly
        } else {
            for (int i = 0; i < o.count && !g_stop; ++i)   // a broadcast: every computer answers
                answer(udpFd, o.first + quint32(i), asker, o);
        }
    }
    for (int c : held)
        ::close(c);
    ::close(udpFd);
    if (tcpFd >= 0)
        ::close(tcpFd);
    return 0;
}
