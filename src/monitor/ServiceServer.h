#ifndef MONITOR_SERVICESERVER_H
#define MONITOR_SERVICESERVER_H

// The service's Monitor server (port 9991 in the service): the framework's
// server with the service's record types and Monitor sessions.

#include "RVXServer/RVXServer.h"

class ServiceServer : public RVXServer {
public:
    ServiceServer() = default;
    ~ServiceServer() override;

    RVXSession *NewSession(uint32_t socket) override;
    void TypesPrepare() override;
    void OnSockClose(bool abnormal) override;

    // Deletes the first closed session, if any; the supervision loop calls it
    // about once a second while ClosedSessionCount() is non-zero.
    void DelSesClosed();

    // The Monitor server's port in the service.
    static constexpr int kMonitorPort = 9991;
};

#endif
