#ifndef TESTS_RVXSERVER_TESTRVXSERVER_H
#define TESTS_RVXSERVER_TESTRVXSERVER_H

// A minimal server on the framework for its tests: every record handled is
// noted, and a record that expects a reply is answered with _Code = its type.

#include <atomic>
#include <mutex>
#include <vector>

#include "RVXServer/RVXServer.h"

namespace rvxtest {

class TestRvxServer;

class TestRvxSession : public RVXSession {
public:
    TestRvxSession(uint32_t socket, TestRvxServer *owner) : RVXSession(socket), m_owner(owner) {}
    void DataHandling() override;
    void OnSockClose(bool) override {}
    bool Authenticated() const override;

private:
    TestRvxServer *m_owner;
};

class TestRvxServer : public RVXServer {
public:
    ~TestRvxServer() override { Close(); }
    RVXSession *NewSession(uint32_t socket) override;
    // The service's 61 types, so tests can send any of them.
    void TypesPrepare() override;

    std::vector<int> Handled();
    RVXSession *LastSession();

    std::atomic<bool> anonymous{false};

private:
    friend class TestRvxSession;
    std::mutex m_mutex;   // guards both below
    std::vector<int> m_handled;
    RVXSession *m_last = nullptr;
};

}  // namespace rvxtest

#endif
