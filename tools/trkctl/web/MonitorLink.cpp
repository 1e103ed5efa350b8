/*
 * Sends Monitor commands to one service through a single cached MonitorClient, opening it on
 * demand and discarding it after any failed call, so that the next call opens a new session.
 */
#include "web/MonitorLink.h"

namespace trkweb {

MonitorLink::MonitorLink(const QString &host, int port, int timeoutMs)
    : m_host(host.constData(), host.size()),   // its own copy: see FleetWatcher's own()
      m_port(port), m_timeoutMs(timeoutMs)
{
}

MonitorLink::~MonitorLink() = default;

bool MonitorLink::call(const char *name, const QByteArray &data, MonitorReply *reply, QString *error)
{
    // Held for the whole call, so a slow request blocks every other caller of this link for as
    // long as it lasts.
    std::lock_guard<std::mutex> lock(m_mutex);
    QString why;
    if (!m_client) {
        auto client = std::make_unique<trkctl::MonitorClient>();
        if (!client->open(m_host, m_port, m_timeoutMs, &why)) {
            *error = QStringLiteral("Monitor session with %1:%2: %3").arg(m_host).arg(m_port).arg(why);
            return false;
        }
        m_client = std::move(client);
    }
    if (!m_client->call(name, data.isNull() ? nullptr : &data, m_timeoutMs, reply, &why)) {
        // Dropped so that the next call logs in afresh instead of reusing a broken session.
        m_client.reset();
        *error = QStringLiteral("%1 to %2: %3").arg(QString::fromLatin1(name), m_host, why);
        return false;
    }
    return true;
}

}  // namespace trkweb
