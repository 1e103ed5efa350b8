// Client sessions: connecting and the two-step login.
#include "test_client_support.h"

#include <string>
#include <vector>

using namespace testsupport;

namespace {

class ClientLogin : public ClientFixture {};

TEST_F(ClientLogin, LoginSucceedsAndTheGreetingIsQueued) {
    RVXCli *cli = newClient();
    int marker = 0;
    RVXCliSetDat(cli, &marker);
    EXPECT_EQ(RVXCliGetDat(cli), &marker);
    EXPECT_EQ(RVXCliIsOpen(cli), 0);
    ASSERT_EQ(RVXCliOpen(cli, "localhost", responder_->port(), kLogin, kPassword, 0, 0), 0);
    EXPECT_EQ(RVXCliIsOpen(cli), 1);
    EXPECT_EQ(responder_->loginsCompleted(), 1);

    RVRRec *msg = nullptr;
    ASSERT_EQ(RVXCliGetMessage(cli, &msg, 5000), 0);
    EXPECT_EQ(msg->Hdr.Type, 1);
    EXPECT_EQ(msg->Hdr.ReqId[1], 0u);   // unsolicited
    EXPECT_EQ(textOf(msg, 1), "CONNECT_SET");
    RVXCliPrmFree(msg);
    // The handler runs just after the message is queued.
    EXPECT_TRUE(waitFor([&] { return ClientEvents::get().messagesOf(cli) == 1; }));
    EXPECT_EQ(RVXCliOpen(cli, "127.0.0.1", responder_->port(), kLogin, kPassword, 0, 0), RVX_ERR_PARAM);   // already open
}

struct Refusal {
    const char *name;
    std::string login;
    std::string password;
    int expected;
    bool reachesServer;
};

class ClientLoginRefused : public ClientFixture, public ::testing::WithParamInterface<Refusal> {};

TEST_P(ClientLoginRefused, FailsWithoutAnOpenSession) {
    const Refusal &r = GetParam();
    RVXCli *cli = newClient();
    EXPECT_EQ(RVXCliOpen(cli, "127.0.0.1", responder_->port(), r.login.c_str(), r.password.c_str(), 0, 0), r.expected);
    EXPECT_EQ(RVXCliIsOpen(cli), 0);
    EXPECT_EQ(responder_->sessionsOpened() > 0, r.reachesServer);
    EXPECT_TRUE(ClientEvents::get().closesOf(cli).empty());   // no close handler for a failed open
    RVRRec *msg = nullptr;
    EXPECT_EQ(RVXCliGetMessage(cli, &msg, 0), RVX_ERR_NOCONN);
}

const Refusal kRefusals[] = {
    {"WrongPassword", kLogin, "wrong", RVX_ERR_LOGIN, true},
    {"EmptyLogin", "", kPassword, RVX_ERR_LOGIN, true},
    // Key text (128 digits) + password + four terminators must fit 256 bytes.
    {"PasswordDoesNotFitTheBlock", kLogin, std::string(125, 'p'), RVX_ERR_PARAM, false},
    {"LoginLongerThanItsField", std::string(128, 'u'), kPassword, RVX_ERR_PARAM, false},
};
INSTANTIATE_TEST_SUITE_P(Client, ClientLoginRefused, ::testing::ValuesIn(kRefusals),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ClientLogin, LongestPasswordThatFitsIsAccepted) {
    LoginResponder::Options o = options();
    o.password = std::string(124, 'p');
    auto other = LoginResponder::create(o);
    ASSERT_TRUE(other && other->listen());
    RVXCli *cli = newClient();
    EXPECT_EQ(RVXCliOpen(cli, "127.0.0.1", other->port(), kLogin, o.password.c_str(), 0, 0), 0);
}

TEST_F(ClientLogin, RefusedSessionCanOpenAgain) {
    RVXCli *cli = newClient();
    ASSERT_EQ(RVXCliOpen(cli, "127.0.0.1", responder_->port(), kLogin, "wrong", 0, 0), RVX_ERR_LOGIN);
    ASSERT_EQ(RVXCliOpen(cli, "127.0.0.1", responder_->port(), kLogin, kPassword, 0, 0), 0);
    std::string data;
    EXPECT_EQ(packet(cli, "ECHO", "again", &data), 0);
    EXPECT_EQ(data, "again");
}

class ClientLoginSilent : public ClientFixture {
protected:
    LoginResponder::Options options() override {
        LoginResponder::Options o = ClientFixture::options();
        o.answerLogin = false;
        return o;
    }
};

TEST_F(ClientLoginSilent, OpenGivesUpAtItsTimeout) {
    RVXCli *cli = newClient();
    EXPECT_EQ(RVXCliOpen(cli, "127.0.0.1", responder_->port(), kLogin, kPassword, 0, 300), RVX_ERR_TIMEOUT);
    EXPECT_EQ(RVXCliIsOpen(cli), 0);
}

TEST_F(ClientLogin, NothingListening) {
    uint32_t probe = 0;
    ASSERT_EQ(RVSockSrvOpen(0, [](int, uint32_t, RVSockEvData *) {}, &probe, "127.0.0.1"), 0);
    const int port = RVSockGetPort(probe);
    ASSERT_EQ(RVSockClose(probe), 0);
    ASSERT_TRUE(waitFor([&] { return RVSockGetState(probe) == RVX_ERR_BADHANDLE; }));
    RVXCli *cli = newClient();
    EXPECT_EQ(RVXCliOpen(cli, "127.0.0.1", port, kLogin, kPassword, 0, 0), RVX_ERR_NOCONN);
}

TEST_F(ClientLogin, BadArgumentsAreRefused) {
    RVXCli *cli = newClient();
    EXPECT_EQ(RVXCliOpen(cli, nullptr, responder_->port(), kLogin, kPassword, 0, 0), RVX_ERR_PARAM);
    EXPECT_EQ(RVXCliOpen(cli, "127.0.0.1", 0, kLogin, kPassword, 0, 0), RVX_ERR_PARAM);
    EXPECT_EQ(RVXCliOpen(cli, "127.0.0.1", responder_->port(), nullptr, kPassword, 0, 0), RVX_ERR_PARAM);
    EXPECT_EQ(RVXCliOpen(cli, "127.0.0.1", responder_->port(), kLogin, kPassword, 0, -5), RVX_ERR_PARAM);
    EXPECT_EQ(RVXCliOpen(cli, "no-such-host.invalid", responder_->port(), kLogin, kPassword, 0, 2000),
              RVX_ERR_NOCONN);
    EXPECT_EQ(RVXCliOpen(nullptr, "127.0.0.1", responder_->port(), kLogin, kPassword, 0, 0), RVX_ERR_PARAM);
}

TEST_F(ClientLogin, TypeListIsLearnedOnlyWhenAskedFor) {
    RVXCli *plain = openClient(0);
    RVXCli *typed = openClient(RVXCLI_ADDTYPE);
    RVRRec *rec = nullptr;
    EXPECT_EQ(RVXCliRequest(plain, "ALLTYPES", &rec, 0), RVX_ERR_PARAM);
    EXPECT_EQ(RVXCliGetType(plain, 7), nullptr);
    ASSERT_EQ(RVXCliRequest(typed, "ALLTYPES", &rec, 0), 0);
    EXPECT_EQ(rec->Hdr.Type, 7);
    RVXCliPrmFree(rec);
    const RVRType *type = RVXCliGetType(typed, 7);
    ASSERT_NE(type, nullptr);
    char *text = RVRTypGet(type);
    EXPECT_STREQ(text, kAllTypesDef);
    RVMemFree(text);
    for (RVXCli *cli : {plain, typed}) {
        ASSERT_EQ(RVXCliRequest(cli, "_PACKET", &rec, 0), 0);   // core types are always known
        EXPECT_EQ(rec->Hdr.Type, 6);
        RVXCliPrmFree(rec);
        EXPECT_EQ(RVXCliRequest(cli, "NO_SUCH_TYPE", &rec, 0), RVX_ERR_PARAM);
    }
}

// A key given to the sessions is the one every login of theirs sends; without
// one each login makes its own.
TEST_F(ClientLogin, GivenKeyServesEveryLoginOfItsSessions) {
    char *pem = RSAKeyGenerate(512);
    ASSERT_NE(pem, nullptr);
    char *modulus = nullptr;
    char *exponent = nullptr;
    ASSERT_EQ(RSAKeyPublicText(pem, &modulus, &exponent), 0);
    const std::string expected(modulus);
    RVMemFree(modulus);
    RVMemFree(exponent);
    std::vector<RVXCli *> given;
    for (int i = 0; i < 2; ++i) {
        RVXCli *cli = newClient();
        ASSERT_EQ(RVXCliSetLoginKey(cli, pem), 0);
        ASSERT_EQ(RVXCliOpen(cli, "127.0.0.1", responder_->port(), kLogin, kPassword, 0, 0), 0);
        std::string data;
        EXPECT_EQ(packet(cli, "ECHO", "keyed", &data), 0);
        EXPECT_EQ(data, "keyed");
    }
    RVMemFree(pem);   // the sessions keep their own copies
    RVXCli *reopened = newClient();
    ASSERT_EQ(RVXCliOpen(reopened, "127.0.0.1", responder_->port(), kLogin, kPassword, 0, 0), 0);
    RVXCli *fresh = newClient();
    ASSERT_EQ(RVXCliOpen(fresh, "127.0.0.1", responder_->port(), kLogin, kPassword, 0, 0), 0);
    const std::vector<std::string> keys = responder_->loginKeys();
    ASSERT_EQ(keys.size(), 4u);
    EXPECT_EQ(keys[0], expected);
    EXPECT_EQ(keys[1], expected);
    EXPECT_NE(keys[2], expected);
    EXPECT_NE(keys[3], keys[2]);
}

TEST_F(ClientLogin, KeyThatCannotServeALoginIsRefused) {
    char *big = RSAKeyGenerate(2048);   // its modulus text leaves no room for the password
    ASSERT_NE(big, nullptr);
    const struct {
        const char *name;
        const char *pem;
    } cases[] = {{"not a key", "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n"},
                 {"empty", ""},
                 {"too large", big}};
    for (const auto &c : cases) {
        RVXCli *cli = newClient();
        EXPECT_EQ(RVXCliSetLoginKey(cli, c.pem), RVX_ERR_PARAM) << c.name;
        // The session still logs in, with a key of its own.
        EXPECT_EQ(RVXCliOpen(cli, "127.0.0.1", responder_->port(), kLogin, kPassword, 0, 0), 0) << c.name;
    }
    RVMemFree(big);
    EXPECT_EQ(RVXCliSetLoginKey(nullptr, nullptr), RVX_ERR_PARAM);
}

TEST(ClientLayer, OpenNeedsAnActiveLayer) {
    RVXCli *cli = nullptr;
    ASSERT_EQ(RVXCliCreate(&cli), 0);
    EXPECT_EQ(RVXCliOpen(cli, "127.0.0.1", 9, kLogin, kPassword, 0, 0), RVX_ERR_INACTIVE);
    RVRRec *rec = nullptr;
    ASSERT_EQ(RVXCliRequest(cli, "_LOGIN", &rec, 0), 0);   // records need no connection
    EXPECT_EQ(RVXCliPost(cli, rec), RVX_ERR_NOCONN);        // and the record is freed
    EXPECT_EQ(RVXCliClose(cli, 0), 0);
    RVXCliFree(cli);
}

}  // namespace
