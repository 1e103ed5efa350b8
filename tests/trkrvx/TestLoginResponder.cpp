#include "TestLoginResponder.h"

#include "CoreTypes.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace {

std::mutex g_registryMutex;   // guards g_responders
std::map<uint32_t, std::shared_ptr<LoginResponder>> g_responders;   // by listening handle

std::shared_ptr<LoginResponder> responderOf(uint32_t sock) {
    const uint32_t server = RVSockGetServer(sock);
    std::lock_guard<std::mutex> lock(g_registryMutex);
    auto it = g_responders.find(server ? server : sock);
    return it == g_responders.end() ? nullptr : it->second;
}

void freeWhenSent(uint32_t, RVRRec *rec, int, void *) { RVRRecFree(rec); }

std::string text(const RVRRec *rec, int field) {
    const void *bytes = nullptr;
    uint32_t length = 0;
    if (RVRGetTextRef(field, rec, &bytes, &length) != RVX_OK)
        return {};
    return std::string(static_cast<const char *>(bytes), length);
}

}  // namespace

LoginResponder::LoginResponder(Options options) : options_(std::move(options)) {}

std::shared_ptr<LoginResponder> LoginResponder::create(Options options) {
    std::shared_ptr<LoginResponder> r(new LoginResponder(std::move(options)));
    auto add = [&](int32_t number, const char *def) {
        auto type = std::make_unique<RVRType>();
        RVRTypInit(type.get());
        if (RVRTypSet(type.get(), number, def) != RVX_OK)
            return false;
        r->types_.push_back(std::move(type));
        return true;
    };
    for (int32_t n = 0; n < trkrvx::kCoreTypeCount; ++n)
        if (!add(n, trkrvx::kCoreTypeDefs[n]))
            return nullptr;
    for (const std::string &def : r->options_.extraTypes)
        if (!add(int32_t(r->types_.size()), def.c_str()))
            return nullptr;
    return r;
}

LoginResponder::~LoginResponder() {
    std::vector<std::thread> delayed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        delayed.swap(delayed_);
    }
    for (std::thread &t : delayed)
        t.join();
    for (auto &type : types_)
        RVRTypFree(type.get());
}

bool LoginResponder::listen() {
    if (RVSockSrvOpen(0, &LoginResponder::onEvent, &listener_, "127.0.0.1") != RVX_OK)
        return false;
    port_ = RVSockGetPort(listener_);
    std::lock_guard<std::mutex> lock(g_registryMutex);
    g_responders[listener_] = shared_from_this();
    return port_ > 0;
}

void LoginResponder::onEvent(int event, uint32_t sock, RVSockEvData *data) {
    if (auto r = responderOf(sock))
        r->handle(event, sock, data);
}

void LoginResponder::handle(int event, uint32_t sock, RVSockEvData *data) {
    if (sock == listener_) {
        if (event == 2 || event == 3) {
            listenerClosed_ = true;
            std::lock_guard<std::mutex> lock(g_registryMutex);
            g_responders.erase(listener_);
        }
        return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    switch (event) {
    case 1: {
        if (sessions_.count(sock))
            ++violations_;
        Session &s = sessions_[sock];
        static std::atomic<unsigned> counter{0};
        s.id = "5e55-" + std::to_string(sock) + "-" + std::to_string(counter.fetch_add(1)) + "-test-session-id";
        ++opened_;
        return;
    }
    case 0: {
        auto it = sessions_.find(sock);
        if (it == sessions_.end() || it->second.closed || !data) {
            ++violations_;
            return;
        }
        ++it->second.records;
        lock.unlock();
        record(sock, *data);
        return;
    }
    case 2:
    case 3: {
        auto it = sessions_.find(sock);
        if (it == sessions_.end() || it->second.closed)
            ++violations_;
        else
            it->second.closed = true;
        ++closed_;
        if (event == 3)
            ++abnormal_;
        return;
    }
    default:
        ++violations_;
    }
}

void LoginResponder::refuse(uint32_t sock) {
    ++refused_;
    RVSockClose(sock);
}

void LoginResponder::record(uint32_t sock, const RVSockEvData &data) {
    const int32_t number = data.Hdr.Type;
    if (number <= 0 || size_t(number) >= types_.size()) {
        refuse(sock);
        return;
    }
    RVRRec *rec = RVRRecNew(types_[size_t(number)].get());
    if (!rec || RVRRecInit(rec, data.Data, data.DataLen) != RVX_OK) {
        RVRRecFree(rec);
        refuse(sock);
        return;
    }
    rec->Hdr = data.Hdr;
    int stage;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stage = sessions_[sock].stage;
    }
    if (number == trkrvx::kTypeLogin) {
        login(sock, rec);
    } else if (stage != 2) {
        // Not logged in: dropped without an answer.
    } else if (number == trkrvx::kTypePacket) {
        packet(sock, rec);
    } else if (number >= trkrvx::kCoreTypeCount) {
        RVRRec *echo = RVRRecNew(types_[size_t(number)].get());
        uint32_t length = 0;
        RVRRecPack(rec, 1, 1);
        const void *body = RVRRecPacked(rec, &length);
        if (echo && RVRRecInit(echo, body, length) == RVX_OK) {
            echo->Hdr = rec->Hdr;
            send(sock, echo);
        } else {
            RVRRecFree(echo);
        }
    }
    RVRRecFree(rec);
}

std::vector<std::string> LoginResponder::loginKeys() {
    std::lock_guard<std::mutex> lock(mutex_);
    return loginKeys_;
}

void LoginResponder::login(uint32_t sock, RVRRec *rec) {
    if (!options_.answerLogin)
        return;
    std::string loginField = text(rec, trkrvx::kLoginLogin);
    std::string password = text(rec, trkrvx::kLoginPassword);
    int addType = 0;
    RVRGetAsBool(trkrvx::kLoginAddType, rec, &addType);
    if (rec->Hdr.ReqId[1] == 0 || loginField.size() != 128 || (password.size() != 256 && !password.empty())) {
        refuse(sock);
        return;
    }
    RC4_KEY key;
    RC4CodePrepare_Key("583C2KRT96", 10, &key);
    RC4Code(&loginField[0], uint32_t(loginField.size()), &key);
    if (!password.empty())
        RC4Code(&password[0], uint32_t(password.size()), &key);
    const std::string loginText(loginField.c_str());

    std::string id;
    int stage;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        id = sessions_[sock].id;
        stage = sessions_[sock].stage;
    }
    if (!password.empty()) {
        // Four NUL-terminated texts: key, password, two unused.
        std::vector<std::string> parts;
        size_t at = 0;
        while (parts.size() < 4 && at < password.size()) {
            const size_t end = password.find('\0', at);
            if (end == std::string::npos)
                break;
            parts.push_back(password.substr(at, end - at));
            at = end + 1;
        }
        if (parts.size() == 4) {
            std::lock_guard<std::mutex> lock(mutex_);
            loginKeys_.push_back(parts[0]);
        }
        if (parts.size() != 4 || parts[1] != options_.password || loginText.empty()) {
            refuse(sock);
            return;
        }
        int cipherLength = 0;
        char *cipher = RSAEncrypt(id.data(), int(id.size()), parts[0].c_str(), nullptr, &cipherLength);
        if (!cipher) {
            refuse(sock);
            return;
        }
        RVRRec *reply = RVRRecNew(types_[trkrvx::kTypeChange].get());
        reply->Hdr.ReqId[0] = rec->Hdr.ReqId[0];
        reply->Hdr.ReqId[1] = rec->Hdr.ReqId[1];
        RVRSetAsText(trkrvx::kChangeData, reply, uint32_t(cipherLength), cipher);
        RVMemFree(cipher);
        if (addType) {
            const std::string block = typeListBlock();
            RVRSetAsText(trkrvx::kChangeChanges, reply, uint32_t(block.size()), block.data());
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            sessions_[sock].stage = 1;
        }
        send(sock, reply);
        return;
    }
    if (stage != 1 || loginText != id) {
        refuse(sock);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sessions_[sock].stage = 2;
    }
    RVSockSetTrusted(sock);   // logged in: the pre-login limits end
    ++logins_;
    send(sock, result(rec->Hdr, 0, "", ""));
    if (options_.sendConnectSet)
        send(sock, result(RVRHeader{}, 0, "CONNECT_SET", "test~|~server"));
}

void LoginResponder::packet(uint32_t sock, RVRRec *rec) {
    const std::string name = text(rec, 0);
    const std::string data = text(rec, 1);
    if (name == "ECHO") {
        send(sock, result(rec->Hdr, 0, name, data));
    } else if (name == "PUSH") {
        send(sock, result(rec->Hdr, 0, name, ""));
        const int count = std::atoi(data.c_str());
        for (int i = 0; i < count; ++i) {
            RVRRec *msg = RVRRecNew(types_[trkrvx::kTypePacket].get());
            const std::string n = std::to_string(i);
            RVRSetAsText(0, msg, 6, "PUSHED");
            RVRSetAsText(1, msg, uint32_t(n.size()), n.data());
            send(sock, msg);
        }
    } else if (name == "BADBODY" || name == "BADTYPE") {
        // A `_RESULT` whose body lacks its code, or a record of an unknown type.
        const RVRHeader hdr{name == "BADBODY" ? trkrvx::kTypeResult : 99, 0, {0, 0}};
        const uint8_t body[1] = {0};
        RVSockSendNode(sock, &hdr, body, sizeof body);
    } else if (name == "DELAY") {
        const size_t colon = data.find(':');
        const int ms = std::atoi(data.substr(0, colon).c_str());
        const std::string textOut = colon == std::string::npos ? "" : data.substr(colon + 1);
        RVRRec *reply = result(rec->Hdr, 0, name, textOut);
        std::lock_guard<std::mutex> lock(mutex_);
        delayed_.emplace_back([this, sock, ms, textOut, reply] {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            if (textOut == "!close") {
                RVRRecFree(reply);
                RVSockClose(sock);
            } else {
                send(sock, reply);
            }
        });
    } else if (name == "BADREPLY") {
        const RVRHeader hdr{99, 0, {rec->Hdr.ReqId[0], rec->Hdr.ReqId[1]}};
        const uint8_t body[1] = {0};
        RVSockSendNode(sock, &hdr, body, sizeof body);
    } else if (name == "IGNORE") {
        // No answer: the client's wait runs out.
    } else if (name == "CLOSE") {
        send(sock, result(rec->Hdr, 0, name, ""));
        RVSockClose(sock);
    } else if (rec->Hdr.ReqId[1] != 0) {
        send(sock, result(rec->Hdr, -1, "unknown command", name));
    }
}

RVRRec *LoginResponder::result(const RVRHeader &request, int32_t code, const std::string &t, const std::string &d) {
    RVRRec *reply = RVRRecNew(types_[trkrvx::kTypeResult].get());
    reply->Hdr.ReqId[0] = request.ReqId[0];
    reply->Hdr.ReqId[1] = request.ReqId[1];
    RVRSetAsInt32(trkrvx::kResultCode, reply, code);
    if (!t.empty())
        RVRSetAsText(trkrvx::kResultText, reply, uint32_t(t.size()), t.data());
    if (!d.empty())
        RVRSetAsText(trkrvx::kResultData, reply, uint32_t(d.size()), d.data());
    return reply;
}

void LoginResponder::send(uint32_t sock, RVRRec *rec) {
    if (RVRRecPack(rec, 1, 1) != RVX_OK || RVSockSendEx(sock, rec, &freeWhenSent, nullptr) != RVX_OK)
        RVRRecFree(rec);
}

std::string LoginResponder::typeListBlock() {
    RVRType listType;
    RVRTypInit(&listType);
    RVRTypSet(&listType, 0, trkrvx::kTypeListDef);
    RVRArr *arr = RVACreate(&listType);
    for (size_t n = trkrvx::kCoreTypeCount; n < types_.size(); ++n) {
        RVRRec *element = RVRRecNew(&listType);
        char *def = RVRTypGet(types_[n].get());
        RVRSetAsInt32(trkrvx::kTypeListNumber, element, int32_t(n));
        RVRSetAsText(trkrvx::kTypeListTypeDef, element, uint32_t(std::strlen(def)), def);
        RVRSetAsBool(trkrvx::kTypeListIsRequest, element, types_[n]->IsRequest);
        RVMemFree(def);
        RVARecAddPack(arr, element);
        RVRRecFree(element);
    }
    void *block = nullptr;
    uint32_t length = 0;
    RVXArrayPack(arr, &block, &length);
    std::string out(static_cast<const char *>(block), length);
    RVMemFree(block);
    RVADestroy(arr);
    RVRTypFree(&listType);
    return out;
}
