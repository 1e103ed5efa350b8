// RSA key texts and enciphered texts from configurators and clients: the
// input is split at NUL bytes into the cipher text, the key part and the key.
#include "TrkRvx.h"

#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<std::string> parts(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0 && parts.size() < 3)
            parts.emplace_back();
        else
            parts.back().push_back(char(data[i]));
    }
    parts.resize(3);
    int length = 0;
    char *plain = RSADecrypt(parts[0].c_str(), int(parts[0].size()), parts[1].c_str(),
                             parts[2].empty() ? nullptr : parts[2].c_str(), &length);
    RVMemFree(plain);
    char *cipher = RSAEncrypt(parts[0].data(), int(parts[0].size()), parts[1].c_str(),
                              parts[2].empty() ? nullptr : parts[2].c_str(), &length);
    RVMemFree(cipher);
    return 0;
}
