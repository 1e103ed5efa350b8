// The _LOGIN record of a Monitor client: the input is split at the first
// 0xFF byte into _Login and _Password, and read as the server reads it.
#include "CoreTypes.h"
#include "RVXServer/Cp1251.h"
#include "RVXServer/LoginResponder.h"
#include "RVXServer/RVXFault.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static RVRType type = [] {
        RVRType t;
        RVRTypInit(&t);
        RVRTypSet(&t, trkrvx::kTypeLogin, trkrvx::kCoreTypeDefs[trkrvx::kTypeLogin]);
        return t;
    }();
    const std::string input(reinterpret_cast<const char *>(data), size);
    const size_t cut = input.find('\xff');
    const std::string login = input.substr(0, cut);
    const std::string password = cut == std::string::npos ? std::string() : input.substr(cut + 1);

    RVXSrvDat dat;
    dat.rec = RVRRecNew(&type);
    if (!dat.rec)
        return 0;
    dat.hdr.Type = trkrvx::kTypeLogin;
    dat.hdr.ReqId[1] = 1;
    dat.rec->Hdr = dat.hdr;
    RVRSetAsText(trkrvx::kLoginLogin, dat.rec, uint32_t(login.size()), login.data());
    RVRSetAsText(trkrvx::kLoginPassword, dat.rec, uint32_t(password.size()), password.data());
    try {
        const LoginRequest req = LoginResponder::Read(dat);
        Cp1251ToUtf8(req.login.data(), req.login.size(), 99);
        LoginResponder::Answers(req, "5e55-fuzz-session-identifier");
    } catch (const RVXFault &) {
        // a refused login
    }
    return 0;
}
