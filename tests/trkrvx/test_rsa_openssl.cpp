// RSA with keys, signatures and ciphers made by the openssl tool: what a
// configurator enciphers with its private key (`openssl pkeyutl -sign`, PKCS
// #1 padding, raw data) the library recovers with the public key texts, and
// what the library enciphers to a public key openssl deciphers.
#include "TestRsaKeys.h"
#include "TrkRvx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include "MemFree.h"

using trktest::Bytes;
using trktest::opensslKeys;
using trktest::OpensslKey;

namespace {

using LibText = std::unique_ptr<char, MemFree>;

struct PlainCase {
    const char *name;
    Bytes data;
};

Bytes asBytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

std::vector<PlainCase> plainCases() {
    return {
        {"FactoryPassword", asBytes("pelor36")},
        {"DigestText", asBytes("9e107d9d372bb6826bd81d3542a419d6")},
        {"BytesWithNul", {'a', 0, 'b', 0xff, 0x80, 0}},
        {"Cyrillic", asBytes("пароль")},
        {"SixtyFourBytes", Bytes(64, 'z')},  // the longest `openssl pkeyutl -sign` takes as raw data
    };
}

class RsaInterop : public ::testing::TestWithParam<PlainCase> {
protected:
    void SetUp() override { ASSERT_TRUE(opensslKeys().ok); }
};

TEST_P(RsaInterop, OpensslSignatureIsRecoveredWithPublicKeyTexts) {
    const Bytes &data = GetParam().data;
    for (const OpensslKey *key : {&opensslKeys().pkcs8, &opensslKeys().traditional}) {
        Bytes signature;
        ASSERT_TRUE(trktest::opensslPkeyutl(*key, "-sign", "pkcs1", data, &signature));
        const std::string hex = trktest::toHex(signature);
        std::string lower = key->modulus;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return char(std::tolower(c)); });
        // Upper- and lower-case modulus, the exponent given or left to its default.
        const std::pair<const char *, const char *> texts[] = {
            {key->modulus.c_str(), nullptr}, {lower.c_str(), ""}, {key->modulus.c_str(), "010001"}};
        for (const auto &t : texts) {
            int plainLength = -1;
            LibText plain(RSADecrypt(hex.c_str(), int(hex.size()), t.first, t.second, &plainLength));
            ASSERT_TRUE(plain);
            ASSERT_EQ(size_t(plainLength), data.size());
            EXPECT_EQ(std::memcmp(plain.get(), data.data(), data.size()), 0);
            EXPECT_EQ(plain.get()[plainLength], '\0');
        }
    }
}

// Type 1 padding is deterministic, so our private-key encipherment equals openssl's byte for byte.
TEST_P(RsaInterop, PrivateEncipherEqualsOpensslSign) {
    const Bytes &data = GetParam().data;
    for (const OpensslKey *key : {&opensslKeys().pkcs8, &opensslKeys().traditional}) {
        Bytes signature;
        ASSERT_TRUE(trktest::opensslPkeyutl(*key, "-sign", "pkcs1", data, &signature));
        int length = 0;
        LibText ours(RSAPrivEncrypt(key->pem.c_str(), data.data(), int(data.size()), &length));
        ASSERT_TRUE(ours);
        EXPECT_EQ(std::string(ours.get(), size_t(length)), trktest::toHex(signature));
    }
}

TEST_P(RsaInterop, PublicEncipherIsDecipheredByOpenssl) {
    const Bytes &data = GetParam().data;
    const OpensslKey &key = opensslKeys().pkcs8;
    int length = 0;
    LibText cipher(RSAEncrypt(data.data(), int(data.size()), key.modulus.c_str(), nullptr, &length));
    ASSERT_TRUE(cipher);
    ASSERT_EQ(size_t(length), 2 * trktest::kTestBlockSize);
    EXPECT_EQ(std::strspn(cipher.get(), "0123456789ABCDEF"), size_t(length));
    Bytes plain;
    ASSERT_TRUE(trktest::opensslPkeyutl(key, "-decrypt", "pkcs1", trktest::fromHex(cipher.get()), &plain));
    EXPECT_TRUE(plain == data);

    int plainLength = 0;
    LibText ours(RSAPrivDecrypt(key.pem.c_str(), cipher.get(), length, &plainLength));
    ASSERT_TRUE(ours);
    EXPECT_EQ(Bytes(ours.get(), ours.get() + plainLength), data);
}

TEST_P(RsaInterop, OpensslCipherIsDecipheredWithPrivateKey) {
    const Bytes &data = GetParam().data;
    const OpensslKey &key = opensslKeys().traditional;
    Bytes cipher;
    ASSERT_TRUE(trktest::opensslPkeyutl(key, "-encrypt", "pkcs1", data, &cipher));
    const std::string hex = trktest::toHex(cipher);
    int plainLength = 0;
    LibText plain(RSAPrivDecrypt(key.pem.c_str(), hex.c_str(), int(hex.size()), &plainLength));
    ASSERT_TRUE(plain);
    EXPECT_EQ(Bytes(plain.get(), plain.get() + plainLength), data);
}

INSTANTIATE_TEST_SUITE_P(Texts, RsaInterop, ::testing::ValuesIn(plainCases()),
                         [](const ::testing::TestParamInfo<PlainCase> &info) { return info.param.name; });

TEST(RsaKeyGenerate, KeyIsAcceptedByOpenssl) {
    LibText pem(RSAKeyGenerate(1024));
    ASSERT_TRUE(pem);
    EXPECT_EQ(std::string(pem.get()).rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    trktest::TempDir dir;
    ASSERT_TRUE(trktest::writeFile(dir.file("gen.pem"), std::string(pem.get())));
    EXPECT_EQ(trktest::runTool({"openssl", "rsa", "-check", "-noout", "-in", dir.file("gen.pem")}), 0);
    ASSERT_EQ(trktest::runTool({"openssl", "rsa", "-noout", "-modulus", "-in", dir.file("gen.pem")}, {},
                               dir.file("mod")),
              0);
    const Bytes line = trktest::readFile(dir.file("mod"));
    char *modulus = nullptr, *exponent = nullptr;
    ASSERT_EQ(RSAKeyPublicText(pem.get(), &modulus, &exponent), RVX_OK);
    LibText m(modulus), e(exponent);
    EXPECT_EQ(std::string(line.begin(), line.end()), "Modulus=" + std::string(modulus) + "\n");
    EXPECT_STREQ(exponent, "10001");
}

TEST(RsaKeyPublicText, MatchesOpensslForBothPemForms) {
    ASSERT_TRUE(opensslKeys().ok);
    for (const OpensslKey *key : {&opensslKeys().pkcs8, &opensslKeys().traditional}) {
        char *modulus = nullptr, *exponent = nullptr;
        ASSERT_EQ(RSAKeyPublicText(key->pem.c_str(), &modulus, &exponent), RVX_OK);
        LibText m(modulus), e(exponent);
        EXPECT_EQ(std::string(modulus), key->modulus);
        EXPECT_STREQ(exponent, "10001");
    }
}

// The login key: its 512-bit modulus text must be 128 digits to fit the login block.
TEST(RsaKeyGenerate, LoginSizedKeyRoundTrips) {
    LibText pem(RSAKeyGenerate(512));
    ASSERT_TRUE(pem);
    char *modulus = nullptr, *exponent = nullptr;
    ASSERT_EQ(RSAKeyPublicText(pem.get(), &modulus, &exponent), RVX_OK);
    LibText m(modulus), e(exponent);
    EXPECT_EQ(std::strlen(modulus), 128u);
    const char kId[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
    int cipherLength = 0;
    LibText cipher(RSAEncrypt(kId, int(sizeof kId - 1), modulus, nullptr, &cipherLength));
    ASSERT_TRUE(cipher);
    int plainLength = 0;
    LibText plain(RSAPrivDecrypt(pem.get(), cipher.get(), cipherLength, &plainLength));
    ASSERT_TRUE(plain);
    EXPECT_STREQ(plain.get(), kId);
    EXPECT_EQ(plainLength, int(sizeof kId - 1));
}

}  // namespace
