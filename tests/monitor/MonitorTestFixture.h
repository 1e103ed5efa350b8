#ifndef TESTS_MONITOR_MONITORTESTFIXTURE_H
#define TESTS_MONITOR_MONITORTESTFIXTURE_H

// A Monitor server on a free loopback port with its own log, and clients of
// the library and hand-written ones.

#include <chrono>
#include <memory>
#include <thread>

#include "RawRvxClient.h"
#include "RvxTestFixture.h"
#include "core/ServiceGlobals.h"
#include "monitor/ServiceServer.h"

namespace rvxtest {

struct CliDeleter {
    void operator()(RVXCli *c) const { RVXCliFree(c); }
};
using CliPtr = std::unique_ptr<RVXCli, CliDeleter>;

class MonitorTest : public LoggedTest {
protected:
    // Bounds a reply that must come: generous, since a sanitizer on a loaded
    // machine takes seconds over a large log. Waits for silence use kSilenceMs.
    static constexpr int kReplyMs = 30000;
    static constexpr int kSilenceMs = 300;

    void SetUp() override
    {
        LoggedTest::SetUp();
        g_sCompName = "monitor-test-host";
        SetServiceGUID("11111111-2222-3333-4444-555555555555");
        ASSERT_TRUE(server.Open(0, "127.0.0.1"));
        port = server.PortNo();
        ASSERT_GT(port, 0);
    }

    // A client of the library, logged in; null on failure (with `rc`).
    // `source`: the local address to speak from (another peer of this computer).
    CliPtr Login(const char *login = "login", int flags = RVXCLI_ADDTYPE, int *rc = nullptr,
                 const char *source = nullptr)
    {
        RVXCli *cli = nullptr;
        if (RVXCliCreate(&cli) != 0)
            return nullptr;
        CliPtr owned(cli);
        if (source && RVXCliSetSource(cli, source) != 0)
            return nullptr;
        const int result = RVXCliOpen(cli, "127.0.0.1", port, login, "", flags, kReplyMs);
        if (rc)
            *rc = result;
        return result == 0 ? std::move(owned) : nullptr;
    }

    // A raw connection whose session exists on the server.
    std::unique_ptr<RawClient> Connect()
    {
        auto client = std::make_unique<RawClient>();
        const int before = server.SessionCount();
        EXPECT_TRUE(client->Connect(port));
        for (int i = 0; i < 300 && server.SessionCount() == before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return client;
    }

    // Step 1 over a raw connection; the challenge deciphered, or "".
    std::string Step1(RawClient &client, const TestKey &key, const std::string &login = "login",
                      bool addType = false, RecPtr *reply = nullptr)
    {
        RecPtr rec = LoginRecord(Padded(login, 128), PasswordBlock(key.Modulus(), ""), addType);
        if (client.Send(rec.get(), true) <= 0)
            return std::string();
        RecPtr answer = client.ReceiveRecord(kReplyMs);
        if (!answer || answer->Hdr.Type != 3)
            return std::string();
        const std::string id = key.Decipher(FieldString(answer.get(), 1));
        if (reply)
            *reply = std::move(answer);
        return id;
    }

    // Step 2 over a raw connection; the _RESULT reply, or null.
    RecPtr Step2(RawClient &client, const std::string &id)
    {
        RecPtr rec = LoginRecord(Padded(id, 128), {}, false);
        if (client.Send(rec.get(), true) <= 0)
            return nullptr;
        return client.ReceiveRecord(kReplyMs);
    }

    // Polls until the server's session count is `n`.
    bool WaitSessions(int n, int timeoutMs = 5000)
    {
        for (int waited = 0; waited < timeoutMs; waited += 10) {
            if (server.SessionCount() == n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return server.SessionCount() == n;
    }

    bool WaitClosedCount(uint32_t n, int timeoutMs = 5000)
    {
        for (int waited = 0; waited < timeoutMs; waited += 10) {
            if (server.ClosedSessionCount() >= n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    ServiceServer server;
    int port = 0;
};

}  // namespace rvxtest

#endif
