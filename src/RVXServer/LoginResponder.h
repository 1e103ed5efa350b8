#ifndef RVXSERVER_LOGINRESPONDER_H
#define RVXSERVER_LOGINRESPONDER_H

// The server side of the two-step login, shared by every server built on the
// framework; each server brings its own account check.
//
// Step 1: _Login (128 bytes, or more with "!USR!") and a 256-byte _Password
// block, both RC4-enciphered under one key state (_Login first). The block
// holds four NUL-terminated texts: the client's public key text, the
// password, and two more. The server answers with its session identifier
// enciphered to the client's key. Step 2: _Login carries the deciphered
// identifier, _Password is empty.

#include <functional>
#include <string>

#include "RVXServer/RVXSrvDat.h"

struct LoginRequest {
    enum class Step { First, Second };
    Step step = Step::First;
    std::string login;      // deciphered _Login up to its NUL (8-bit, as sent)
    std::string keyText;    // text (1): the client's public key text
    std::string password;   // text (2)
    std::string third;      // text (3)
    std::string fourth;     // text (4)
    bool addType = false;   // _AddType
};

class LoginResponder {
public:
    // Decides whether an account may log in (step 1); the key text has been
    // found usable already.
    using AccountCheck = std::function<bool(const LoginRequest &)>;

    explicit LoginResponder(AccountCheck check) : m_check(std::move(check)) {}

    // Reads and deciphers a _LOGIN record. Throws RVXFault: RVX_FAULT_TYPE
    // when no reply is expected, RVX_FAULT_LOGIN for any malformed field.
    static LoginRequest Read(const RVXSrvDat &dat);

    // Step 1 decision: the key text can be enciphered to, and the account check agrees.
    bool Admits(const LoginRequest &req) const;

    // The challenge: `sessionId` enciphered to `keyText`, as hexadecimal text.
    // Throws RVXFault(RVX_FAULT_LOGIN) when the key text is unusable.
    static std::string Challenge(const std::string &sessionId, const std::string &keyText);

    // Step 2 decision: the deciphered login text is this session's identifier.
    static bool Answers(const LoginRequest &req, const std::string &sessionId);

    // Whether `keyText` is a public key text the library can encipher to.
    static bool KeyTextUsable(const std::string &keyText);

    // Sizes and marks of the login fields.
    static constexpr size_t kLoginFieldSize = 128;
    static constexpr size_t kPasswordBlockSize = 256;
    static constexpr const char *kUserMark = "!USR!";

private:
    AccountCheck m_check;
};

#endif
