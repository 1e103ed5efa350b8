// Every wrong input to the RSA calls gives null and a zero length: bad
// hexadecimal, wrong sizes, values not below the modulus, faulty padding,
// unusable key texts and PEM texts.
#include "TestRsaKeys.h"
#include "TrkRvx.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include "MemFree.h"

using trktest::Bytes;
using trktest::opensslKeys;

namespace {

using LibText = std::unique_ptr<char, MemFree>;

constexpr size_t kBlock = trktest::kTestBlockSize;
const Bytes kPassword = {'p', 'e', 'l', 'o', 'r', '3', '6'};

// A block raised to the private exponent with no padding added (a raw
// private-key operation, which openssl offers as decipherment without
// padding): the way to make blocks whose padding is wrong in a chosen way.
std::string rawPrivateBlock(const Bytes &block) {
    Bytes out;
    EXPECT_TRUE(trktest::opensslPkeyutl(opensslKeys().pkcs8, "-decrypt", "none", block, &out));
    return trktest::toHex(out);
}

Bytes paddedBlock(uint8_t first, uint8_t type, size_t fill, uint8_t fillByte, bool separator) {
    Bytes b = {first, type};
    b.insert(b.end(), fill, fillByte);
    if (separator)
        b.push_back(0);
    b.insert(b.end(), kPassword.begin(), kPassword.end());
    b.insert(b.end(), kBlock - std::min(kBlock, b.size()), 'x');
    b.resize(kBlock);
    return b;
}

struct DecryptCase {
    std::string name;
    std::optional<std::string> data;
    int length;  // -2: the length of `data`
    std::optional<std::string> modulus;
    std::optional<std::string> exponent;
    bool accepted;
};

class RsaDecryptInput : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(opensslKeys().ok); }
};

TEST_F(RsaDecryptInput, OnlyTheSoundCaseIsAccepted) {
    const std::string mod = opensslKeys().pkcs8.modulus;
    Bytes signature;
    ASSERT_TRUE(trktest::opensslPkeyutl(opensslKeys().pkcs8, "-sign", "pkcs1", kPassword, &signature));
    const std::string good = trktest::toHex(signature);
    std::string nonHex = good;
    nonHex[10] = 'G';
    std::string spaced = good;
    spaced[10] = ' ';
    std::string evenModulus = mod;
    evenModulus.back() = '0';

    const std::vector<DecryptCase> cases = {
        {"Sound", good, -2, mod, std::nullopt, true},
        {"NullData", std::nullopt, 256, mod, std::nullopt, false},
        {"NullModulus", good, -2, std::nullopt, std::nullopt, false},
        {"NegativeLength", good, -1, mod, std::nullopt, false},
        {"ZeroLength", good, 0, mod, std::nullopt, false},
        {"OddLength", good, int(good.size()) - 1, mod, std::nullopt, false},
        {"OneByteShort", good.substr(2), -2, mod, std::nullopt, false},
        {"OneByteLong", "00" + good, -2, mod, std::nullopt, false},
        {"LengthBelowText", good, int(good.size()) - 2, mod, std::nullopt, false},
        {"NonHexDigit", nonHex, -2, mod, std::nullopt, false},
        {"SpaceInside", spaced, -2, mod, std::nullopt, false},
        {"ValueEqualsModulus", mod, -2, mod, std::nullopt, false},
        {"ValueAllOnes", std::string(2 * kBlock, 'F'), -2, mod, std::nullopt, false},
        {"TypeTwoPadding", rawPrivateBlock(paddedBlock(0, 2, 8, 0x5a, true)), -2, mod, std::nullopt, false},
        {"FewerThanEightFillBytes", rawPrivateBlock(paddedBlock(0, 1, 7, 0xff, true)), -2, mod, std::nullopt,
         false},
        {"FillNotAllOnes", rawPrivateBlock(paddedBlock(0, 1, 8, 0xfe, true)), -2, mod, std::nullopt, false},
        {"NoSeparator", rawPrivateBlock(paddedBlock(0, 1, kBlock - 2, 0xff, false)), -2, mod, std::nullopt, false},
        {"LeadingByteNotZero", rawPrivateBlock(paddedBlock(1, 1, 8, 0xff, true)), -2, mod, std::nullopt, false},
        {"SoundPaddingMadeRaw", rawPrivateBlock(paddedBlock(0, 1, kBlock - 3 - kPassword.size(), 0xff, true)), -2,
         mod, std::nullopt, true},
        {"WrongExponent", good, -2, mod, std::string("3"), false},
        {"EvenExponent", good, -2, mod, std::string("10000"), false},
        // With an exponent of 1 anyone could write a "password" without the private key.
        {"ExponentOneForgery", trktest::toHex(paddedBlock(0, 1, kBlock - 3 - kPassword.size(), 0xff, true)), -2, mod,
         std::string("1"), false},
        {"ExponentNotHex", good, -2, mod, std::string("1000G"), false},
        {"ExponentWithPrefix", good, -2, mod, std::string("0x10001"), false},
        {"ModulusWithPrefix", good, -2, "0x" + mod, std::nullopt, false},
        {"ModulusEven", good, -2, evenModulus, std::nullopt, false},
        {"ModulusTooSmall", good.substr(0, 64), -2, mod.substr(0, 64), std::nullopt, false},
        {"ModulusTooLong", good, -2, std::string(5000, 'F'), std::nullopt, false},
        {"ModulusEmpty", good, -2, std::string(), std::nullopt, false},
        {"OtherKeysModulus", good, -2, opensslKeys().other.modulus, std::nullopt, false},
    };
    for (const DecryptCase &c : cases) {
        SCOPED_TRACE(c.name);
        const int length = c.length == -2 ? int(c.data ? c.data->size() : 0) : c.length;
        int plainLength = 99;
        LibText plain(RSADecrypt(c.data ? c.data->c_str() : nullptr, length, c.modulus ? c.modulus->c_str() : nullptr,
                                 c.exponent ? c.exponent->c_str() : nullptr, &plainLength));
        if (c.accepted) {
            ASSERT_TRUE(plain);
            EXPECT_EQ(Bytes(plain.get(), plain.get() + plainLength), kPassword);
        } else {
            EXPECT_FALSE(plain);
            EXPECT_EQ(plainLength, 0);
        }
    }
}

TEST_F(RsaDecryptInput, NullLengthPointerIsTolerated) {
    Bytes signature;
    ASSERT_TRUE(trktest::opensslPkeyutl(opensslKeys().pkcs8, "-sign", "pkcs1", kPassword, &signature));
    const std::string hex = trktest::toHex(signature);
    LibText plain(RSADecrypt(hex.c_str(), int(hex.size()), opensslKeys().pkcs8.modulus.c_str(), nullptr, nullptr));
    EXPECT_STREQ(plain.get(), "pelor36");
}

TEST(RsaEncryptInput, SizesAndKeysAreChecked) {
    ASSERT_TRUE(opensslKeys().ok);
    const std::string &mod = opensslKeys().pkcs8.modulus;
    const Bytes longest(kBlock - 11, 'a');
    int length = 99;
    LibText fits(RSAEncrypt(longest.data(), int(longest.size()), mod.c_str(), nullptr, &length));
    EXPECT_TRUE(fits);
    EXPECT_EQ(length, int(2 * kBlock));
    const Bytes tooLong(kBlock - 10, 'a');
    LibText refused(RSAEncrypt(tooLong.data(), int(tooLong.size()), mod.c_str(), nullptr, &length));
    EXPECT_FALSE(refused);
    EXPECT_EQ(length, 0);
    length = 99;
    EXPECT_FALSE(LibText(RSAEncrypt("x", -1, mod.c_str(), nullptr, &length)));
    EXPECT_FALSE(LibText(RSAEncrypt(nullptr, 1, mod.c_str(), nullptr, &length)));
    EXPECT_FALSE(LibText(RSAEncrypt("x", 1, "XYZ", nullptr, &length)));
    EXPECT_FALSE(LibText(RSAEncrypt("x", 1, mod.c_str(), "2", &length)));
    EXPECT_EQ(length, 0);
    // Random padding: the same text enciphers differently each time.
    LibText a(RSAEncrypt("x", 1, mod.c_str(), nullptr, &length));
    LibText b(RSAEncrypt("x", 1, mod.c_str(), nullptr, &length));
    ASSERT_TRUE(a && b);
    EXPECT_STRNE(a.get(), b.get());
}

// The longest text one block carries, enciphered with the private key, comes back whole.
TEST(RsaPrivateInput, LongestTextRoundTrips) {
    ASSERT_TRUE(opensslKeys().ok);
    const Bytes longest(kBlock - 11, 'q');
    int length = 0;
    const trktest::OpensslKey &key = opensslKeys().traditional;
    LibText cipher(RSAPrivEncrypt(key.pem.c_str(), longest.data(), int(longest.size()), &length));
    ASSERT_TRUE(cipher);
    int plainLength = 0;
    LibText plain(RSADecrypt(cipher.get(), length, key.modulus.c_str(), nullptr, &plainLength));
    ASSERT_TRUE(plain);
    EXPECT_EQ(Bytes(plain.get(), plain.get() + plainLength), longest);
}

TEST(RsaPrivateInput, WrongBlocksAndKeysAreRefused) {
    ASSERT_TRUE(opensslKeys().ok);
    const std::string &pem = opensslKeys().pkcs8.pem;
    const std::string &mod = opensslKeys().pkcs8.modulus;
    int length = 0;
    LibText typeOne(RSAPrivEncrypt(pem.c_str(), "secret", 6, &length));
    ASSERT_TRUE(typeOne);
    int plainLength = 99;
    // Type 1 where type 2 belongs: refused, not answered with random bytes.
    EXPECT_FALSE(LibText(RSAPrivDecrypt(pem.c_str(), typeOne.get(), length, &plainLength)));
    EXPECT_EQ(plainLength, 0);
    LibText typeTwo(RSAEncrypt("secret", 6, mod.c_str(), nullptr, &length));
    ASSERT_TRUE(typeTwo);
    EXPECT_FALSE(LibText(RSAPrivDecrypt(opensslKeys().other.pem.c_str(), typeTwo.get(), length, &plainLength)));
    EXPECT_FALSE(LibText(RSAPrivDecrypt(pem.c_str(), typeTwo.get(), length - 2, &plainLength)));
    EXPECT_FALSE(LibText(RSAPrivDecrypt("not a key", typeTwo.get(), length, &plainLength)));
    EXPECT_FALSE(LibText(RSAPrivDecrypt(nullptr, typeTwo.get(), length, &plainLength)));
    EXPECT_EQ(plainLength, 0);

    EXPECT_FALSE(LibText(RSAPrivEncrypt(pem.c_str(), Bytes(kBlock - 10, 'a').data(), int(kBlock - 10), &length)));
    EXPECT_FALSE(LibText(RSAPrivEncrypt(pem.c_str(), "x", -5, &length)));
    EXPECT_EQ(length, 0);
}

struct PemCase {
    const char *name;
    std::vector<std::string> makeArgs;  // openssl arguments; "%out" is the key file
};

// Keys the library cannot use: encrypted (no pass phrase is ever asked for) and not RSA.
TEST(RsaPrivateInput, UnusablePemTextsAreRefused) {
    trktest::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::vector<PemCase> cases = {
        {"Encrypted", {"openssl", "genrsa", "-aes128", "-passout", "pass:secret", "-out", "%out", "1024"}},
        {"EllipticCurve", {"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                           "%out"}},
    };
    for (PemCase c : cases) {
        SCOPED_TRACE(c.name);
        for (std::string &a : c.makeArgs)
            if (a == "%out")
                a = dir.file(c.name);
        ASSERT_EQ(trktest::runTool(c.makeArgs), 0);
        const Bytes pemBytes = trktest::readFile(dir.file(c.name));
        const std::string pem(pemBytes.begin(), pemBytes.end());
        char *modulus = reinterpret_cast<char *>(1), *exponent = reinterpret_cast<char *>(1);
        EXPECT_NE(RSAKeyPublicText(pem.c_str(), &modulus, &exponent), RVX_OK);
        EXPECT_EQ(modulus, nullptr);
        EXPECT_EQ(exponent, nullptr);
        int length = 99;
        EXPECT_FALSE(LibText(RSAPrivEncrypt(pem.c_str(), "x", 1, &length)));
        EXPECT_EQ(length, 0);
    }
    char *modulus = nullptr, *exponent = nullptr;
    EXPECT_NE(RSAKeyPublicText("", &modulus, &exponent), RVX_OK);
    EXPECT_NE(RSAKeyPublicText(nullptr, &modulus, &exponent), RVX_OK);
    EXPECT_NE(RSAKeyPublicText(opensslKeys().pkcs8.pem.c_str(), nullptr, &exponent), RVX_OK);
}

TEST(RsaKeyGenerate, SizesOutsideTheLimitsAreRefused) {
    EXPECT_FALSE(LibText(RSAKeyGenerate(256)));
    EXPECT_FALSE(LibText(RSAKeyGenerate(-1)));
    EXPECT_FALSE(LibText(RSAKeyGenerate(100000)));
}

}  // namespace
