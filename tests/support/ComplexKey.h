#ifndef TESTS_SUPPORT_COMPLEXKEY_H
#define TESTS_SUPPORT_COMPLEXKEY_H

// An RSA key pair as the complex uses it: passwords are enciphered with the
// private key; the modulus is the stored key part, the exponent the key text.

#include <string>

#include "TrkRvx.h"

namespace trktest {

// A text of the messaging library, freed with it.
struct LibText {
    char *text = nullptr;
    LibText() = default;
    LibText(const LibText &) = delete;
    LibText &operator=(const LibText &) = delete;
    ~LibText() { RVMemFree(text); }
};

struct ComplexKey {
    std::string pem, modulus, exponent;
    bool make()
    {
        LibText p;
        p.text = RSAKeyGenerate(1024);
        if (!p.text)
            return false;
        pem = p.text;
        LibText m, e;
        if (RSAKeyPublicText(pem.c_str(), &m.text, &e.text) != 0)
            return false;
        modulus = m.text;
        exponent = e.text;
        return true;
    }
    std::string encipher(const std::string &plain) const
    {
        LibText t;
        int length = 0;
        t.text = RSAPrivEncrypt(pem.c_str(), plain.data(), int(plain.size()), &length);
        return t.text ? std::string(t.text, size_t(length)) : std::string();
    }
    // "<enciphered>|<key text>|<target>", the arguments of a control command.
    std::string args(const std::string &plain, const std::string &target) const
    {
        return encipher(plain) + "|" + exponent + "|" + target;
    }
};

}  // namespace trktest

#endif
