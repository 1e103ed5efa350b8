// A small server for the library's tests and benchmarks: the server side of
// the two-step login, an echo of requests, and a few commands that make the
// server push messages or close a session. Written on the public API only.
#ifndef TESTLOGINRESPONDER_H
#define TESTLOGINRESPONDER_H

#include "TrkRvx.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class LoginResponder : public std::enable_shared_from_this<LoginResponder> {
public:
    struct Options {
        std::string password = "secret";
        // Extra types, numbered from 7 in order, listed to clients that ask.
        std::vector<std::string> extraTypes;
        bool sendConnectSet = true;       // the unsolicited "CONNECT_SET" after login
        bool answerLogin = true;          // false: login requests get no answer at all
    };

    // Commands of a `_PACKET` (`_Name`), all answered with `_RESULT` code 0:
    //   "ECHO"  `_Text` = name, `_Data` = the request's data;
    //   "PUSH"  then `_Data` (a count in decimal) unsolicited `_PACKET` "PUSHED";
    //   "CLOSE" then the server closes the session;
    //   "BADBODY", "BADTYPE" (no answer) a record the client cannot accept;
    //   "IGNORE" no answer at all;
    //   "DELAY" `_Data` "MS:TEXT": after MS milliseconds the answer with
    //           `_Data` = TEXT, or with TEXT "!close" the session's close;
    //   "BADREPLY" an answer of a type the client does not know.
    // A record of an extra type is sent back unchanged (unpacked and repacked).

    static std::shared_ptr<LoginResponder> create(Options options);
    ~LoginResponder();

    // 127.0.0.1, a free port. Until its close event the library's callback
    // keeps the responder alive.
    bool listen();
    int port() const { return port_; }
    uint32_t handle() const { return listener_; }

    int sessionsOpened() const { return opened_.load(); }
    int sessionsClosed() const { return closed_.load(); }
    int abnormalCloses() const { return abnormal_.load(); }
    int loginsCompleted() const { return logins_.load(); }
    int orderViolations() const { return violations_.load(); }
    int refused() const { return refused_.load(); }
    bool listenerClosed() const { return listenerClosed_.load(); }
    // The public key texts of the logins' first steps, in order.
    std::vector<std::string> loginKeys();

private:
    struct Session {
        int stage = 0;   // 0 connected, 1 step 1 done, 2 logged in
        std::string id;
        bool closed = false;
        int records = 0;
    };

    explicit LoginResponder(Options options);
    static void onEvent(int event, uint32_t sock, RVSockEvData *data);
    void handle(int event, uint32_t sock, RVSockEvData *data);
    void record(uint32_t sock, const RVSockEvData &data);
    void login(uint32_t sock, RVRRec *rec);
    void packet(uint32_t sock, RVRRec *rec);
    void refuse(uint32_t sock);
    RVRRec *result(const RVRHeader &request, int32_t code, const std::string &text, const std::string &data);
    void send(uint32_t sock, RVRRec *rec);
    std::string typeListBlock();

    const Options options_;
    std::vector<std::unique_ptr<RVRType>> types_;   // fixed after create()
    uint32_t listener_ = 0;
    int port_ = 0;

    std::mutex mutex_;                       // guards sessions_, delayed_, loginKeys_
    std::map<uint32_t, Session> sessions_;
    std::vector<std::thread> delayed_;       // "DELAY" answers, joined by the destructor
    std::vector<std::string> loginKeys_;
    std::atomic<int> opened_{0}, closed_{0}, abnormal_{0}, logins_{0}, violations_{0}, refused_{0};
    std::atomic<bool> listenerClosed_{false};
};

#endif
