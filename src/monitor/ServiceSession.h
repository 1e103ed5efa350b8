#ifndef MONITOR_SERVICESESSION_H
#define MONITOR_SERVICESESSION_H

// The session of one Monitor client: the two-step login, then the dispatch
// of its text commands. Everything runs on the library's callback thread,
// one record at a time, under the session mutex.

#include <cstdint>
#include <string>

#include "RVXServer/LoginResponder.h"
#include "RVXServer/RVXSession.h"

class ServiceSession : public RVXSession {
public:
    explicit ServiceSession(uint32_t socket);
    ~ServiceSession() override;

    void DoPacket(RVXSrvDat *dat) override;
    void DataHandling() override;
    void OnSockClose(bool abnormal) override;
    bool Authenticated() const override;
    void DataProcessing(RVXSrvDat *dat);
    void DoLogin(RVXSrvDat *dat);

    // Control commands (SessionControl.cpp): the argument count is checked,
    // the command handed to its handler; 0 is answered before it acted.
    void DoStartServer(RVXSrvDat *dat);
    void DoStopServer(RVXSrvDat *dat);
    void DoRestartServer(RVXSrvDat *dat);
    void DoStartProg(RVXSrvDat *dat);
    void DoStopProg(RVXSrvDat *dat);
    void DoRestartProg(RVXSrvDat *dat);
    void DoDisconnectUser(RVXSrvDat *dat);
    // SUB_PARAM: the parameter subscription of this session, sorted.
    void DoSubParam(RVXSrvDat *dat);
    // A SUB_PARAM block past the size bound: -2, the old subscription kept.
    void RefuseSubParam(RVXSrvDat *dat, uint32_t bytes);

    // The slow-request line is written for handling that took longer than this.
    static constexpr int64_t kSlowRequestMs = 5000;
    static bool IsSlowRequest(int64_t ms) { return ms > kSlowRequestMs; }
    // Writes the slow-request line for `dat`.
    void LogSlowRequest(const RVXSrvDat *dat, int64_t ms) const;

    // "(0x%x)" with the socket handle.
    std::string SessInfo() const;
    const char *UserName() const { return m_szUserName; }
    const std::string &SessionId() const { return m_sSessionId; }
    double CreateTime() const { return m_dCreateTime; }
    uint32_t LogDataLimit() const { return m_LogDataLimit; }

    static constexpr size_t kUserNameSize = 100;
    static constexpr uint32_t kDefaultLogDataLimit = 1024;

private:
    bool _loginPrepare(RVXSrvDat *dat, const LoginRequest &req);
    void _loginFinish();
    void SendConnectSet();
    struct ControlRow;
    void DoControl(RVXSrvDat *dat, const ControlRow &row);

    const LoginResponder m_login;
    double m_dCreateTime = 0;
    char m_szUserName[kUserNameSize] = {0};   // UTF-8; empty until step 1 is accepted
    std::string m_sSessionId;                 // the login challenge
    std::string m_sFourthText;                // text (4) of the login block
    bool m_bTwoFactor = false;                // step 1 accepted, step 2 pending
    bool m_bAbnormalClose = false;
    uint32_t m_RequestCount = 0;
    uint32_t m_PassCounter = 0;
    uint32_t m_LogDataLimit = kDefaultLogDataLimit;
};

#endif
