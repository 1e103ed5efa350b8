#include "RVXServer/LoginResponder.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "RVXServer/LoginCipherKey.h"
#include "RVXServer/RVXFault.h"
#include "core/LibraryMemory.h"

namespace {

// Field positions of _LOGIN.
enum { kLoginLogin = 0, kLoginPassword = 1, kLoginAddType = 2 };

// The bytes of a counted field; a null field reads as empty.
std::vector<uint8_t> FieldBytes(const RVRRec *rec, int field)
{
    const void *bytes = nullptr;
    uint32_t length = 0;
    if (RVRGetTextRef(field, rec, &bytes, &length) != 0 || !bytes)
        return {};
    const auto *p = static_cast<const uint8_t *>(bytes);
    return std::vector<uint8_t>(p, p + length);
}

bool Contains(const std::vector<uint8_t> &data, const char *mark)
{
    const size_t n = std::strlen(mark);
    return std::search(data.begin(), data.end(), mark, mark + n) != data.end();
}

// The NUL-terminated text starting at `pos`; false when no NUL follows
// within the field.
bool NextText(const std::vector<uint8_t> &data, size_t *pos, std::string *text)
{
    if (*pos > data.size())
        return false;
    const auto begin = data.begin() + std::ptrdiff_t(*pos);
    const auto nul = std::find(begin, data.end(), uint8_t(0));
    if (nul == data.end())
        return false;
    text->assign(begin, nul);
    *pos = size_t(nul - data.begin()) + 1;
    return true;
}

}  // namespace

LoginRequest LoginResponder::Read(const RVXSrvDat &dat)
{
    if (!dat.ExpectsReply())
        throw RVXFault{RVX_FAULT_TYPE};
    if (!dat.rec)
        throw RVXFault{RVX_FAULT_LOGIN};

    std::vector<uint8_t> login = FieldBytes(dat.rec, kLoginLogin);
    std::vector<uint8_t> password = FieldBytes(dat.rec, kLoginPassword);
    int addType = 0;
    RVRGetAsBool(kLoginAddType, dat.rec, &addType);

    RC4_KEY state;
    RC4CodePrepare_Key(kLoginCipherKey, kLoginCipherKeyLength, &state);
    // "!USR!" is looked for in the field as it arrives, before deciphering.
    if (login.size() < kLoginFieldSize || (login.size() > kLoginFieldSize && !Contains(login, kUserMark)))
        throw RVXFault{RVX_FAULT_LOGIN};
    RC4Code(login.data(), uint32_t(login.size()), &state);

    LoginRequest req;
    req.addType = addType != 0;
    size_t pos = 0;
    if (!NextText(login, &pos, &req.login))
        throw RVXFault{RVX_FAULT_LOGIN};

    if (password.empty()) {
        req.step = LoginRequest::Step::Second;
        return req;
    }
    if (password.size() != kPasswordBlockSize)
        throw RVXFault{RVX_FAULT_LOGIN};
    RC4Code(password.data(), uint32_t(password.size()), &state);
    req.step = LoginRequest::Step::First;
    pos = 0;
    if (!NextText(password, &pos, &req.keyText) || !NextText(password, &pos, &req.password) ||
        !NextText(password, &pos, &req.third) || !NextText(password, &pos, &req.fourth))
        throw RVXFault{RVX_FAULT_LOGIN};
    std::fill(password.begin(), password.end(), 0);
    return req;
}

bool LoginResponder::KeyTextUsable(const std::string &keyText)
{
    if (keyText.empty())
        return false;
    static const char probe[] = "probe";
    int length = 0;
    std::unique_ptr<char, RvxMemDeleter> out(
        RSAEncrypt(probe, int(sizeof probe - 1), keyText.c_str(), nullptr, &length));
    return out && length > 0;
}

bool LoginResponder::Admits(const LoginRequest &req) const
{
    if (req.step != LoginRequest::Step::First || !KeyTextUsable(req.keyText))
        return false;
    return m_check && m_check(req);
}

std::string LoginResponder::Challenge(const std::string &sessionId, const std::string &keyText)
{
    int length = 0;
    std::unique_ptr<char, RvxMemDeleter> out(
        RSAEncrypt(sessionId.data(), int(sessionId.size()), keyText.c_str(), nullptr, &length));
    if (!out || length <= 0)
        throw RVXFault{RVX_FAULT_LOGIN};
    return std::string(out.get(), size_t(length));
}

bool LoginResponder::Answers(const LoginRequest &req, const std::string &sessionId)
{
    return req.step == LoginRequest::Step::Second && !sessionId.empty() && req.login == sessionId;
}
