// Client side of the two-step login.
//
// Step 1: `_LOGIN` with `_Login` (the login text, NUL-padded to 128 bytes) and
// `_Password`, a 256-byte block of four NUL-terminated texts: the public key
// text of a fresh 512-bit RSA key, the password, two empty texts. Both fields
// are RC4-enciphered with one key state, `_Login` first. The server answers
// `_TYPE` whose `_Data` is its session identifier enciphered to our key (and,
// on request, `_Changes` with its type list).
// Step 2: `_LOGIN` with `_Login` = the deciphered identifier (same padding and
// cipher) and an empty `_Password`; the server answers `_RESULT` with code 0.
#include "Client.h"

#include "CoreTypes.h"
#include "Limits.h"
#include "Log.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

using namespace trkrvx;

namespace {

struct MemFree {
    void operator()(void *p) const { RVMemFree(p); }
};
using LibText = std::unique_ptr<char, MemFree>;

// The private key is wiped before it goes back to the allocator.
struct PemFree {
    void operator()(char *p) const {
        if (p)
            std::memset(p, 0, std::strlen(p));
        RVMemFree(p);
    }
};

struct RecFree {
    void operator()(RVRRec *r) const { RVRRecFree(r); }
};
using RecPtr = std::unique_ptr<RVRRec, RecFree>;

bool isDefaultExponent(const char *hex) {
    if (!hex)
        return false;
    while (*hex == '0')
        ++hex;
    std::string e(hex);
    std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return e == "10001";
}

// A `_LOGIN` record with both fields enciphered under one fresh key state.
RecPtr loginRecord(const RVRType *type, const uint8_t *login, size_t loginSize, const uint8_t *password,
                   size_t passwordSize, bool addType) {
    RecPtr rec(RVRRecNew(type));
    if (!rec)
        return nullptr;
    std::string loginField(reinterpret_cast<const char *>(login), loginSize);
    std::string passwordField(reinterpret_cast<const char *>(password), passwordSize);
    RC4_KEY key;
    RC4CodePrepare_Key(kLoginCipherKey, kLoginCipherKeyLength, &key);
    RC4Code(&loginField[0], uint32_t(loginField.size()), &key);
    if (!passwordField.empty())
        RC4Code(&passwordField[0], uint32_t(passwordField.size()), &key);
    std::memset(&key, 0, sizeof key);
    if (RVRSetAsText(kLoginLogin, rec.get(), uint32_t(loginField.size()), loginField.data()) != RVX_OK ||
        RVRSetAsText(kLoginPassword, rec.get(), uint32_t(passwordField.size()), passwordField.data()) != RVX_OK ||
        RVRSetAsBool(kLoginAddType, rec.get(), addType ? 1 : 0) != RVX_OK)
        return nullptr;
    return rec;
}

// A refusal by the server arrives as a `_RESULT` or as the connection closing.
int refusal(int callResult) {
    return callResult == RVX_ERR_NOCONN ? RVX_ERR_LOGIN : callResult;
}

}  // namespace

int RVXCli::setLoginKey(const char *pem) {
    std::string key;
    if (pem) {
        char *modulus = nullptr;
        char *exponent = nullptr;
        const bool ok = RSAKeyPublicText(pem, &modulus, &exponent) == RVX_OK && modulus &&
                        std::strlen(modulus) <= kLoginKeyTextSize && isDefaultExponent(exponent);
        LibText modulusText(modulus), exponentText(exponent);
        if (!ok)
            return RVX_ERR_PARAM;
        key = pem;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    std::fill(loginKey_.begin(), loginKey_.end(), '\0');
    loginKey_.swap(key);
    return RVX_OK;
}

// The session's own key when one was given, else a fresh one; in the
// library's allocation either way, so that one deleter wipes and frees it.
static char *loginPem(const std::string &given) {
    if (given.empty())
        return RSAKeyGenerate(kLoginRsaBits);
    char *copy = static_cast<char *>(std::malloc(given.size() + 1));   // RVMemFree is free()
    if (copy)
        std::memcpy(copy, given.c_str(), given.size() + 1);
    return copy;
}

int RVXCli::login(const char *loginText, const char *password, bool addType, Clock::time_point deadline) {
    const size_t loginLength = std::strlen(loginText);
    if (loginLength >= kLoginFieldSize)
        return RVX_ERR_PARAM;

    std::string given;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        given = loginKey_;
    }
    std::unique_ptr<char, PemFree> pem(loginPem(given));
    std::fill(given.begin(), given.end(), '\0');
    char *modulus = nullptr;
    char *exponent = nullptr;
    if (!pem || RSAKeyPublicText(pem.get(), &modulus, &exponent) != RVX_OK) {
        logLine(kLogError, "Вход: не удалось создать ключ RSA");
        return RVX_ERR_NOMEM;
    }
    LibText modulusText(modulus), exponentText(exponent);
    // The server knows only the modulus and assumes the usual exponent.
    if (!modulus || !isDefaultExponent(exponent)) {
        logLine(kLogError, "Вход: ключ RSA с неожиданной экспонентой");
        return RVX_ERR_PARAM;
    }

    // Password block: key text, password, two empty texts, all NUL-terminated.
    const size_t keyLength = std::strlen(modulus);
    const size_t passwordLength = std::strlen(password);
    if (keyLength + 1 + passwordLength + 1 + 2 > kPasswordBlockSize) {
        logLine(kLogError, "Вход: пароль не помещается в блок входа");
        return RVX_ERR_PARAM;
    }
    uint8_t block[kPasswordBlockSize] = {};
    std::memcpy(block, modulus, keyLength);
    std::memcpy(block + keyLength + 1, password, passwordLength);
    uint8_t loginField[kLoginFieldSize] = {};
    std::memcpy(loginField, loginText, loginLength);

    const RVRType *loginType = type(kTypeLogin);
    RecPtr step1 = loginRecord(loginType, loginField, sizeof loginField, block, sizeof block, addType);
    std::memset(block, 0, sizeof block);
    if (!step1)
        return RVX_ERR_NOMEM;
    RVRRec *reply1 = nullptr;
    int result = call(step1.release(), &reply1, remainingMs(deadline), true);
    if (result != RVX_OK)
        return refusal(result);
    RecPtr answer1(reply1);
    if (answer1->Hdr.Type != kTypeChange) {
        logLine(kLogWarning, "Вход отклонён сервером (шаг 1)");
        return RVX_ERR_LOGIN;
    }

    if (addType && RVRIsNull(kChangeChanges, answer1.get()) == 0) {
        const void *list = nullptr;
        uint32_t listLength = 0;
        RVRGetTextRef(kChangeChanges, answer1.get(), &list, &listLength);
        if (!learnTypeList(list, listLength)) {
            logLine(kLogError, "Вход: неверный список типов сервера");
            return RVX_ERR_BADDATA;
        }
    }

    // The challenge: our key deciphers it; trailing NULs of the text are not part of it.
    const void *challenge = nullptr;
    uint32_t challengeLength = 0;
    if (RVRGetTextRef(kChangeData, answer1.get(), &challenge, &challengeLength) != RVX_OK)
        return RVX_ERR_LOGIN;
    const char *hex = static_cast<const char *>(challenge);
    while (challengeLength > 0 && hex[challengeLength - 1] == '\0')
        --challengeLength;
    int idLength = 0;
    LibText id(RSAPrivDecrypt(pem.get(), hex, int(challengeLength), &idLength));
    if (!id || idLength <= 0 || size_t(idLength) >= kLoginFieldSize) {
        logLine(kLogError, "Вход: не удалось расшифровать идентификатор сессии");
        return RVX_ERR_LOGIN;
    }
    uint8_t idField[kLoginFieldSize] = {};
    std::memcpy(idField, id.get(), size_t(idLength));

    RecPtr step2 = loginRecord(loginType, idField, sizeof idField, nullptr, 0, false);
    if (!step2)
        return RVX_ERR_NOMEM;
    RVRRec *reply2 = nullptr;
    result = call(step2.release(), &reply2, remainingMs(deadline), true);
    if (result != RVX_OK)
        return refusal(result);
    RecPtr answer2(reply2);
    int32_t code = -1;
    if (answer2->Hdr.Type != kTypeResult || RVRGetAsInt32(kResultCode, answer2.get(), &code) != RVX_OK ||
        code != 0) {
        logLine(kLogWarning, "Вход отклонён сервером (шаг 2), код %d", int(code));
        return RVX_ERR_LOGIN;
    }
    return RVX_OK;
}

// `_Changes`: a record array of Type_List elements (number, definition, request flag).
bool RVXCli::learnTypeList(const void *block, uint32_t length) {
    TypePtr listType(new RVRType);
    RVRTypInit(listType.get());
    if (RVRTypSet(listType.get(), 0, kTypeListDef) != RVX_OK)
        return false;
    RVRArr *arr = nullptr;
    if (RVAUnpack(listType.get(), block, length, &arr) != RVX_OK)
        return false;
    std::unique_ptr<RVRArr, void (*)(RVRArr *)> owned(arr, RVADestroy);
    for (int i = 0; i < RVACount(arr); ++i) {
        RecPtr element(RVAGetRec(arr, i));
        int32_t number = 0;
        int isRequest = 0;
        const char *text = element ? RVRGetTextPtr(kTypeListTypeDef, element.get()) : nullptr;
        if (!text || RVRGetAsInt32(kTypeListNumber, element.get(), &number) != RVX_OK)
            return false;
        RVRGetAsBool(kTypeListIsRequest, element.get(), &isRequest);
        if (!learnType(number, text, isRequest != 0))
            return false;
    }
    return true;
}
