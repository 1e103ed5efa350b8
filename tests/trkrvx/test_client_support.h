// Fixture of the client session tests: a login responder on loopback and
// handlers that record what the library calls.
#ifndef TEST_CLIENT_SUPPORT_H
#define TEST_CLIENT_SUPPORT_H

#include "TestLoginResponder.h"
#include "test_sock_support.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

inline constexpr char kAllTypesDef[] = "ALLTYPES|7\r\nI|I4\r\nB|CB\r\nM|CM\r\nL|L1\r\nF|F8\r\nY|B1\r\nC|CH32";
inline constexpr char kLogin[] = "operator";
inline constexpr char kPassword[] = "secret";

struct CloseCall {
    uint32_t code;
    int abnormal;
};

// What the handlers saw, per session.
struct ClientEvents {
    std::mutex mutex;   // guards everything below
    std::map<RVXCli *, std::vector<CloseCall>> closes;
    std::map<RVXCli *, int> messages;
    std::map<RVXCli *, std::vector<std::string>> taken;   // texts taken by the handler
    bool handlerTakes = false;                              // the handler takes each message

    static ClientEvents &get() {
        static ClientEvents e;
        return e;
    }
    void reset() {
        std::lock_guard<std::mutex> lock(mutex);
        closes.clear();
        messages.clear();
        taken.clear();
        handlerTakes = false;
    }
    std::vector<CloseCall> closesOf(RVXCli *cli) {
        std::lock_guard<std::mutex> lock(mutex);
        return closes[cli];
    }
    int messagesOf(RVXCli *cli) {
        std::lock_guard<std::mutex> lock(mutex);
        return messages[cli];
    }
    static void onClose(RVXCli *cli, uint32_t code, int abnormal) {
        std::lock_guard<std::mutex> lock(get().mutex);
        get().closes[cli].push_back({code, abnormal});
    }
    static void onMessage(RVXCli *cli) {
        bool take;
        {
            std::lock_guard<std::mutex> lock(get().mutex);
            ++get().messages[cli];
            take = get().handlerTakes;
        }
        if (!take)
            return;
        // As the service does: take it without a time limit, from the handler.
        RVRRec *msg = nullptr;
        if (RVXCliGetMessage(cli, &msg, -1) == RVX_OK) {
            const char *name = RVRGetTextPtr(msg->Hdr.Type == 6 ? 0 : 1, msg);
            std::lock_guard<std::mutex> lock(get().mutex);
            get().taken[cli].push_back(name ? name : "");
            RVXCliPrmFree(msg);
        }
    }
};

inline std::string textOf(const RVRRec *rec, int field) {
    const void *bytes = nullptr;
    uint32_t length = 0;
    if (RVRGetTextRef(field, rec, &bytes, &length) != RVX_OK)
        return "<null>";
    return std::string(static_cast<const char *>(bytes), length);
}

class ClientFixture : public ::testing::Test {
protected:
    virtual LoginResponder::Options options() {
        LoginResponder::Options o;
        o.password = kPassword;
        o.extraTypes = {kAllTypesDef};
        return o;
    }
    void SetUp() override {
        ClientEvents::get().reset();
        ASSERT_EQ(RVSockInit(4), 0);
        responder_ = LoginResponder::create(options());
        ASSERT_TRUE(responder_ && responder_->listen());
    }
    void TearDown() override {
        for (RVXCli *cli : clients_)
            RVXCliFree(cli);
        EXPECT_EQ(RVSockFree(), 0);
        EXPECT_EQ(responder_->orderViolations(), 0);
        responder_.reset();
        ClientEvents::get().reset();
    }
    // A new session with the recording handlers (freed by the fixture).
    RVXCli *newClient() {
        RVXCli *cli = nullptr;
        EXPECT_EQ(RVXCliCreate(&cli), 0);
        RVXCliSetHandlers(cli, &ClientEvents::onClose, &ClientEvents::onMessage);
        clients_.push_back(cli);
        return cli;
    }
    // A session logged in to the responder.
    RVXCli *openClient(int flags = RVXCLI_ADDTYPE) {
        RVXCli *cli = newClient();
        EXPECT_EQ(RVXCliOpen(cli, "127.0.0.1", responder_->port(), kLogin, kPassword, flags, 0), 0);
        return cli;
    }
    // `_PACKET` request with a reply; the reply's `_Text`, `_Data` and code.
    int packet(RVXCli *cli, const std::string &name, const std::string &data, std::string *replyData = nullptr,
               int timeoutMs = 10000) {
        RVRRec *rec = nullptr;
        if (RVXCliRequest(cli, "_PACKET", &rec, 0) != RVX_OK)
            return -100;
        RVRSetAsText(0, rec, uint32_t(name.size()), name.data());
        RVRSetAsText(1, rec, uint32_t(data.size()), data.data());
        RVRRec *reply = nullptr;
        const int result = RVXCliCall(cli, rec, &reply, timeoutMs);
        if (result != RVX_OK)
            return result;
        int32_t code = -200;
        RVRGetAsInt32(0, reply, &code);
        if (replyData)
            *replyData = textOf(reply, 2);
        RVXCliPrmFree(reply);
        return code;
    }
    int post(RVXCli *cli, const std::string &name) {
        RVRRec *rec = nullptr;
        if (RVXCliRequest(cli, "_PACKET", &rec, 0) != RVX_OK)
            return -100;
        RVRSetAsText(0, rec, uint32_t(name.size()), name.data());
        return RVXCliPost(cli, rec);
    }

    std::shared_ptr<LoginResponder> responder_;
    std::vector<RVXCli *> clients_;
};

}  // namespace testsupport

#endif
