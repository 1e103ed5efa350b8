#include "RawRvxClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include <gtest/gtest.h>

#include "RVXServer/LoginCipherKey.h"
#include "RVXServer/RecordTypes.h"

namespace rvxtest {

namespace {

constexpr size_t kHeaderSize = 32;
constexpr uint32_t kMaxTestBody = 64u * 1024u * 1024u;

struct Types {
    RVRType types[RVX_CORE_TYPE_COUNT + RVX_TRK_TYPE_COUNT];
    Types()
    {
        const RvxTypeDef *defs = RvxTypeTable();
        for (int i = 0; i < RVX_CORE_TYPE_COUNT + RVX_TRK_TYPE_COUNT; ++i) {
            RVRTypInit(&types[i]);
            RVRTypSet(&types[i], i, defs[i].text);
        }
    }
};

void PutLe(uint8_t *p, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

uint64_t GetLe(const uint8_t *p, int bytes)
{
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v |= uint64_t(p[i]) << (8 * i);
    return v;
}

}  // namespace

const RVRType *TestType(int number)
{
    static Types *types = new Types;   // lives for the process, like the records made of it
    if (number < 0 || number >= RVX_CORE_TYPE_COUNT + RVX_TRK_TYPE_COUNT)
        return nullptr;
    return &types->types[number];
}

RecPtr NewRecord(int number)
{
    return RecPtr(RVRRecNew(TestType(number)));
}

RawClient::~RawClient()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool RawClient::Connect(int port, int timeoutMs)
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return false;
    int one = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)timeoutMs;   // loopback connects at once or is refused
    return ::connect(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
}

bool RawClient::ConnectFrom(int port, const char *source, int receiveBuffer)
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return false;
    int one = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (receiveBuffer > 0)
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source, &local.sin_addr) != 1 ||
        ::bind(m_fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
}

bool RawClient::SendBytes(const void *data, size_t length, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    const auto *bytes = static_cast<const uint8_t *>(data);
    size_t sent = 0;
    while (sent < length) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{m_fd, POLLOUT, 0};
        const int r = ::poll(&p, 1, int(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            continue;
        const ssize_t n = ::send(m_fd, bytes + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n <= 0)
            return false;
        sent += size_t(n);
    }
    return true;
}

bool LogIn(RawClient &client, int timeoutMs)
{
    TestKey key;
    RecPtr step1 = LoginRecord(Padded("login", 128), PasswordBlock(key.Modulus(), ""), false);
    if (client.Send(step1.get(), true) <= 0)
        return false;
    RecPtr challenge = client.ReceiveRecord(timeoutMs);
    if (!challenge || challenge->Hdr.Type != 3)
        return false;
    const std::string id = key.Decipher(FieldString(challenge.get(), 1));
    RecPtr step2 = LoginRecord(Padded(id, 128), {}, false);
    if (client.Send(step2.get(), true) <= 0)
        return false;
    RecPtr result = client.ReceiveRecord(timeoutMs);
    if (!result || result->Hdr.Type != 1 || FieldInt(result.get(), 0) != 0)
        return false;
    RecPtr connectSet = client.ReceiveRecord(timeoutMs);
    return connectSet && FieldString(connectSet.get(), 1) == "CONNECT_SET";
}

RecPtr PacketRecord(const std::string &name, const std::string &data)
{
    RecPtr rec = NewRecord(6);
    if (rec) {
        RVRSetAsText(0, rec.get(), uint32_t(name.size()), name.data());
        RVRSetAsText(1, rec.get(), uint32_t(data.size()), data.data());
    }
    return rec;
}

std::vector<uint8_t> PackedBlock(const std::vector<uint8_t> &plain)
{
    void *packed = nullptr;
    uint32_t length = 0;
    if (LZOPCompress_(plain.data(), uint32_t(plain.size()), &packed, &length) != 0)
        return {};
    std::vector<uint8_t> block(static_cast<uint8_t *>(packed), static_cast<uint8_t *>(packed) + length);
    RVMemFree(packed);
    return block;
}

std::vector<uint8_t> FrameHeader(int32_t type, uint32_t length, uint64_t reqId1)
{
    std::vector<uint8_t> header(kHeaderSize);
    std::memcpy(header.data(), "RVX1", 4);
    PutLe(header.data() + 4, uint32_t(type), 4);
    PutLe(header.data() + 8, 0, 4);
    PutLe(header.data() + 12, length, 4);
    PutLe(header.data() + 16, 0x7E57, 8);
    PutLe(header.data() + 24, reqId1, 8);
    return header;
}

bool RawClient::SendRaw(int32_t type, const std::vector<uint8_t> &body, uint64_t reqId1)
{
    std::vector<uint8_t> frame = FrameHeader(type, uint32_t(body.size()), reqId1);
    frame.resize(kHeaderSize + body.size());
    if (!body.empty())
        std::memcpy(frame.data() + kHeaderSize, body.data(), body.size());
    size_t sent = 0;
    while (sent < frame.size()) {
        const ssize_t n = ::send(m_fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += size_t(n);
    }
    return true;
}

int64_t RawClient::Send(RVRRec *rec, bool expectReply)
{
    if (!rec || RVRRecPack(rec, 1, 1) != 0)
        return -1;
    uint32_t length = 0;
    const auto *body = static_cast<const uint8_t *>(RVRRecPacked(rec, &length));
    const uint64_t reqId = expectReply ? m_nextReqId++ : 0;
    if (!SendRaw(rec->Hdr.Type, std::vector<uint8_t>(body, body + length), reqId))
        return -1;
    return int64_t(reqId);
}

bool RawClient::ReadExact(uint8_t *data, size_t length, int timeoutMs, Result *result)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t got = 0;
    while (got < length) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            *result = Result::Timeout;
            return false;
        }
        pollfd p{m_fd, POLLIN, 0};
        const int r = ::poll(&p, 1, int(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r == 0) {
            *result = Result::Timeout;
            return false;
        }
        const ssize_t n = ::recv(m_fd, data + got, length - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *result = Result::Closed;
            return false;
        }
        got += size_t(n);
    }
    return true;
}

RawClient::Result RawClient::Receive(Frame *frame, int timeoutMs)
{
    Result result = Result::Frame;
    uint8_t header[kHeaderSize];
    if (!ReadExact(header, sizeof header, timeoutMs, &result))
        return result;
    if (std::memcmp(header, "RVX1", 4) != 0)
        return Result::Closed;
    frame->hdr.Type = int32_t(GetLe(header + 4, 4));
    frame->hdr.Flags = uint32_t(GetLe(header + 8, 4));
    const uint32_t length = uint32_t(GetLe(header + 12, 4));
    frame->hdr.ReqId[0] = GetLe(header + 16, 8);
    frame->hdr.ReqId[1] = GetLe(header + 24, 8);
    if (length > kMaxTestBody)
        return Result::Closed;
    frame->body.assign(length, 0);
    if (length > 0 && !ReadExact(frame->body.data(), length, timeoutMs, &result))
        return result;
    return Result::Frame;
}

RecPtr RawClient::ReceiveRecord(int timeoutMs, Result *result)
{
    Frame frame;
    const Result r = Receive(&frame, timeoutMs);
    if (result)
        *result = r;
    if (r != Result::Frame)
        return nullptr;
    RecPtr rec = NewRecord(frame.hdr.Type);
    if (!rec || RVRRecInit(rec.get(), frame.body.data(), uint32_t(frame.body.size())) != 0)
        return nullptr;
    rec->Hdr = frame.hdr;
    return rec;
}

bool RawClient::WaitClosed(int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0)
            return false;
        Frame frame;
        const Result r = Receive(&frame, int(left));
        if (r == Result::Closed)
            return true;
        if (r == Result::Timeout)
            return false;
    }
}

TestKey::TestKey()
{
    m_pem = RSAKeyGenerate(512);
    char *modulus = nullptr;
    char *exponent = nullptr;
    if (m_pem && RSAKeyPublicText(m_pem, &modulus, &exponent) == 0 && modulus)
        m_modulus = modulus;
    RVMemFree(modulus);
    RVMemFree(exponent);
}

TestKey::~TestKey()
{
    RVMemFree(m_pem);
}

std::string TestKey::Decipher(const std::string &hex) const
{
    std::string text = hex;
    while (!text.empty() && text.back() == '\0')
        text.pop_back();
    int length = 0;
    char *plain = RSAPrivDecrypt(m_pem, text.c_str(), int(text.size()), &length);
    std::string out = plain && length > 0 ? std::string(plain, size_t(length)) : std::string();
    RVMemFree(plain);
    return out;
}

std::vector<uint8_t> Padded(const std::string &text, size_t size)
{
    std::vector<uint8_t> out(std::max(size, text.size()), 0);
    std::memcpy(out.data(), text.data(), text.size());
    return out;
}

std::vector<uint8_t> PasswordBlock(const std::string &key, const std::string &password, const std::string &third,
                                   const std::string &fourth)
{
    std::vector<uint8_t> out;
    for (const std::string *t : {&key, &password, &third, &fourth}) {
        out.insert(out.end(), t->begin(), t->end());
        out.push_back(0);
    }
    out.resize(256, 0);
    return out;
}

RecPtr LoginRecord(std::vector<uint8_t> login, std::vector<uint8_t> password, bool addType)
{
    RC4_KEY state;
    RC4CodePrepare_Key(kLoginCipherKey, kLoginCipherKeyLength, &state);
    RC4Code(login.data(), uint32_t(login.size()), &state);
    RC4Code(password.data(), uint32_t(password.size()), &state);
    RecPtr rec = NewRecord(RVX_TYPE_LOGIN_NO);
    RVRSetAsText(0, rec.get(), uint32_t(login.size()), login.data());
    RVRSetAsText(1, rec.get(), uint32_t(password.size()), password.data());
    RVRSetAsBool(2, rec.get(), addType ? 1 : 0);
    return rec;
}

std::string FieldString(const RVRRec *rec, int field)
{
    const void *bytes = nullptr;
    uint32_t length = 0;
    if (!rec || RVRGetTextRef(field, rec, &bytes, &length) != 0 || !bytes)
        return std::string();
    return std::string(static_cast<const char *>(bytes), length);
}

int32_t FieldInt(const RVRRec *rec, int field, int32_t fallback)
{
    int32_t v = fallback;
    if (!rec || RVRGetAsInt32(field, rec, &v) != 0)
        return fallback;
    return v;
}

}  // namespace rvxtest

namespace {

// The library's socket layer for the whole test binary.
class SockLayerEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (RVSockIsActive() == RVX_ERR_INACTIVE)
            RVSockInit(4);
        RVXInit();
    }
    void TearDown() override { RVSockFree(); }
};

const auto *const g_sockEnvironment = ::testing::AddGlobalTestEnvironment(new SockLayerEnvironment);

}  // namespace
