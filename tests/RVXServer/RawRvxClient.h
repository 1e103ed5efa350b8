#ifndef TESTS_RVXSERVER_RAWRVXCLIENT_H
#define TESTS_RVXSERVER_RAWRVXCLIENT_H

// A client for the framework's tests that writes frames by hand (the wire
// format of docs/messaging.md), so a test can send what the library's own
// client never would: records before login, half a login, broken logins,
// unknown type numbers, stray block marks.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "TrkRvx.h"

namespace rvxtest {

struct RecDeleter {
    void operator()(RVRRec *r) const { RVRRecFree(r); }
};
using RecPtr = std::unique_ptr<RVRRec, RecDeleter>;

// The tests' own copy of the Monitor record types (numbers 0..60).
const RVRType *TestType(int number);
// A new record of a test type (all fields null).
RecPtr NewRecord(int number);

struct Frame {
    RVRHeader hdr{};
    std::vector<uint8_t> body;
};

class RawClient {
public:
    RawClient() = default;
    ~RawClient();
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    bool Connect(int port, int timeoutMs = 2000);
    // From loopback address `source` (127.x.y.z); `receiveBuffer` > 0 makes
    // the socket's receive buffer that small, so that replies this client
    // does not read stay with the server.
    bool ConnectFrom(int port, const char *source, int receiveBuffer = 0);
    // Sends bytes as they are (part of a frame, say); false when not all
    // could be sent within `timeoutMs`.
    bool SendBytes(const void *data, size_t length, int timeoutMs);
    // Sends `rec` (packed here). `expectReply`: a non-zero second request
    // word. Returns the second request word used (0 when none), or -1 on failure.
    int64_t Send(RVRRec *rec, bool expectReply);
    // Sends a frame with any type number and body.
    bool SendRaw(int32_t type, const std::vector<uint8_t> &body, uint64_t reqId1);

    enum class Result { Frame, Timeout, Closed };
    Result Receive(Frame *frame, int timeoutMs);
    // Waits for the next reply; the record is unpacked against the test types.
    RecPtr ReceiveRecord(int timeoutMs, Result *result = nullptr);
    // True when the server closes the connection within `timeoutMs`
    // (frames that arrive meanwhile are discarded).
    bool WaitClosed(int timeoutMs);

private:
    bool ReadExact(uint8_t *data, size_t length, int timeoutMs, Result *result);

    int m_fd = -1;
    uint64_t m_nextReqId = 1;
};

// An ephemeral RSA key for the login, as the library's client makes one.
class TestKey {
public:
    TestKey();
    ~TestKey();
    const std::string &Modulus() const { return m_modulus; }
    // Deciphers a challenge (hexadecimal text); empty on failure.
    std::string Decipher(const std::string &hex) const;

private:
    char *m_pem = nullptr;
    std::string m_modulus;
};

// Logs in over a connected client with both steps (login "login") and takes
// the unsolicited CONNECT_SET that follows. False when refused or silent.
bool LogIn(RawClient &client, int timeoutMs);

// `plain` packed as the library packs blocks ("#LZ2" and an lzop file);
// empty on failure.
std::vector<uint8_t> PackedBlock(const std::vector<uint8_t> &plain);

// The 32-byte header of a frame announcing `length` body bytes.
std::vector<uint8_t> FrameHeader(int32_t type, uint32_t length, uint64_t reqId1);

// A _PACKET record: command `name` and argument `data`.
RecPtr PacketRecord(const std::string &name, const std::string &data);

// Builds a _LOGIN record: `login` and `password` as given (no padding added),
// RC4-enciphered with the login key, _Login first.
RecPtr LoginRecord(std::vector<uint8_t> login, std::vector<uint8_t> password, bool addType);
// `text` NUL-padded to `size` bytes.
std::vector<uint8_t> Padded(const std::string &text, size_t size);
// The step-1 password block: four NUL-terminated texts, NUL-padded to 256.
std::vector<uint8_t> PasswordBlock(const std::string &key, const std::string &password,
                                   const std::string &third = "", const std::string &fourth = "");

// Text of a counted field ("" when null).
std::string FieldString(const RVRRec *rec, int field);
int32_t FieldInt(const RVRRec *rec, int field, int32_t fallback = INT32_MIN);

}  // namespace rvxtest

#endif
