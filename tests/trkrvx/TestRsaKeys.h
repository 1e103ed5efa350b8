// RSA keys made once per test run by the openssl tool, and the tool's
// private-key operations, for the cipher tests.
#ifndef TRKRVX_TESTRSAKEYS_H
#define TRKRVX_TESTRSAKEYS_H

#include "TestToolRun.h"

#include <memory>
#include <string>

namespace trktest {

inline constexpr int kTestKeyBits = 1024;
inline constexpr size_t kTestBlockSize = kTestKeyBits / 8;

struct OpensslKey {
    std::string path;
    std::string pem;
    std::string modulus;  // upper-case hexadecimal, as `openssl rsa -modulus` prints it
};

struct OpensslKeys {
    TempDir dir;
    OpensslKey pkcs8;        // "BEGIN PRIVATE KEY", what genrsa writes by default
    OpensslKey traditional;  // "BEGIN RSA PRIVATE KEY"
    OpensslKey other;        // an unrelated key
    bool ok = false;
};

inline bool makeKey(const TempDir &dir, const std::string &name, bool traditional, OpensslKey *key) {
    key->path = dir.file(name);
    std::vector<std::string> args = {"openssl", "genrsa", "-out", key->path};
    if (traditional)
        args.push_back("-traditional");
    args.push_back(std::to_string(kTestKeyBits));
    if (runTool(args) != 0)
        return false;
    const Bytes pem = readFile(key->path);
    key->pem.assign(pem.begin(), pem.end());
    if (runTool({"openssl", "rsa", "-in", key->path, "-noout", "-modulus"}, {}, dir.file(name + ".mod")) != 0)
        return false;
    const Bytes line = readFile(dir.file(name + ".mod"));
    std::string text(line.begin(), line.end());
    const std::string prefix = "Modulus=";
    if (text.compare(0, prefix.size(), prefix) != 0)
        return false;
    key->modulus = text.substr(prefix.size(), kTestBlockSize * 2);
    return key->modulus.size() == kTestBlockSize * 2;
}

inline const OpensslKeys &opensslKeys() {
    // Made once; the folder goes when the test program ends.
    static const std::unique_ptr<OpensslKeys> keys = [] {
        auto k = std::make_unique<OpensslKeys>();
        k->ok = k->dir.ok() && makeKey(k->dir, "pkcs8.pem", false, &k->pkcs8) &&
                makeKey(k->dir, "traditional.pem", true, &k->traditional) &&
                makeKey(k->dir, "other.pem", false, &k->other);
        return k;
    }();
    return *keys;
}

// `openssl pkeyutl <operation> -inkey key -pkeyopt rsa_padding_mode:<padding>` on `input`.
inline bool opensslPkeyutl(const OpensslKey &key, const std::string &operation, const std::string &padding,
                           const Bytes &input, Bytes *output) {
    TempDir dir;
    if (!dir.ok() || !writeFile(dir.file("in"), input))
        return false;
    if (runTool({"openssl", "pkeyutl", operation, "-inkey", key.path, "-pkeyopt", "rsa_padding_mode:" + padding,
                 "-in", dir.file("in"), "-out", dir.file("out")}) != 0)
        return false;
    *output = readFile(dir.file("out"));
    return true;
}

}  // namespace trktest

#endif
