// RC4 against the published keystream vectors, and the one-stream property
// the login record and the configuration cipher rely on.
#include "TestToolRun.h"
#include "TrkRvx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

using trktest::Bytes;
using trktest::fromHex;
using trktest::toHex;

namespace {

struct KeystreamCase {
    const char *name;
    const char *key;
    uint32_t offset;
    const char *expected;  // 16 keystream bytes from `offset`
};

// RFC 6229, section 2: keystream of keys 01 02 03 ... at chosen offsets.
const KeystreamCase kRfc6229[] = {
    {"Key40At0", "0102030405", 0, "b2 39 63 05 f0 3d c0 27 cc c3 52 4a 0a 11 18 a8"},
    {"Key40At16", "0102030405", 16, "69 82 94 4f 18 fc 82 d5 89 c4 03 a4 7a 0d 09 19"},
    {"Key40At240", "0102030405", 240, "28 cb 11 32 c9 6c e2 86 42 1d ca ad b8 b6 9e ae"},
    {"Key40At1008", "0102030405", 1008, "45 12 90 48 e6 a0 ed 0b 56 b4 90 33 8f 07 8d a5"},
    {"Key40At4096", "0102030405", 4096, "ff 25 b5 89 95 99 67 07 e5 1f bd f0 8b 34 d8 75"},
    {"Key56At0", "01020304050607", 0, "29 3f 02 d4 7f 37 c9 b6 33 f2 af 52 85 fe b4 6b"},
    {"Key56At752", "01020304050607", 752, "c2 91 12 46 b6 12 e7 e7 b9 03 df ed a1 da d8 66"},
    {"Key56At3072", "01020304050607", 3072, "ad 26 58 1c 0c 5b e4 5f 4c ea 01 db 2f 38 05 d5"},
    {"Key64At0", "0102030405060708", 0, "97 ab 8a 1b f0 af b9 61 32 f2 f6 72 58 da 15 a8"},
    {"Key64At512", "0102030405060708", 512, "16 3b 31 99 23 a6 bd b4 52 7c 62 61 26 70 3c 0f"},
    {"Key64At2048", "0102030405060708", 2048, "c2 cd ad c6 40 2e 8e e8 66 e1 f3 7b db 47 e4 2c"},
    {"Key128At0", "0102030405060708090a0b0c0d0e0f10", 0, "9a c7 cc 9a 60 9d 1e f7 b2 93 28 99 cd e4 1b 97"},
    {"Key128At256", "0102030405060708090a0b0c0d0e0f10", 256, "d3 9d 56 6b c6 bc e3 01 07 68 15 15 49 f3 87 3f"},
    {"Key128At1536", "0102030405060708090a0b0c0d0e0f10", 1536, "ff a0 b5 14 64 7e c0 4f 63 06 b8 92 ae 66 11 81"},
    {"Key128At4080", "0102030405060708090a0b0c0d0e0f10", 4080, "ff 38 26 5c 16 42 c1 ab e8 d3 c2 fe 5e 57 2b f8"},
    {"Key192At0", "0102030405060708090a0b0c0d0e0f101112131415161718", 0,
     "05 95 e5 7f e5 f0 bb 3c 70 6e da c8 a4 b2 db 11"},
    {"Key192At1024", "0102030405060708090a0b0c0d0e0f101112131415161718", 1024,
     "93 61 0d 52 3d 1d 3f 00 62 b3 c2 a3 bb c7 c7 f0"},
    {"Key256At0", "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20", 0,
     "ea a6 bd 25 88 0b f9 3d 3f 5d 1e 4c a2 61 1d 91"},
    {"Key256At496", "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20", 496,
     "91 cb 93 c7 87 96 4e 10 d9 52 7d 99 9c 6f 93 6b"},
    {"Key256At4096", "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20", 4096,
     "f3 e4 c0 a2 e0 2d 1d 01 f7 f0 a7 46 18 af 2b 48"},
};

class Rc4Rfc6229 : public ::testing::TestWithParam<KeystreamCase> {};

// Zeros enciphered are the keystream itself.
TEST_P(Rc4Rfc6229, KeystreamMatches) {
    const KeystreamCase &c = GetParam();
    const Bytes key = fromHex(c.key);
    RC4_KEY state;
    RC4CodePrepare_Key(key.data(), int(key.size()), &state);
    Bytes stream(c.offset + 16, 0);
    RC4Code(stream.data(), uint32_t(stream.size()), &state);
    EXPECT_EQ(toHex(stream.data() + c.offset, 16), toHex(fromHex(c.expected)));
}

// The same keystream, taken in uneven pieces: the state carries the stream on.
TEST_P(Rc4Rfc6229, PiecewiseCallsContinueOneStream) {
    const KeystreamCase &c = GetParam();
    const Bytes key = fromHex(c.key);
    RC4_KEY state;
    RC4CodePrepare_Key(key.data(), int(key.size()), &state);
    Bytes stream(c.offset + 16, 0);
    for (size_t at = 0, piece = 1; at < stream.size(); at += piece, piece = piece % 23 + 1)
        RC4Code(stream.data() + at, uint32_t(std::min(piece, stream.size() - at)), &state);
    EXPECT_EQ(toHex(stream.data() + c.offset, 16), toHex(fromHex(c.expected)));
}

INSTANTIATE_TEST_SUITE_P(Vectors, Rc4Rfc6229, ::testing::ValuesIn(kRfc6229),
                         [](const ::testing::TestParamInfo<KeystreamCase> &info) { return info.param.name; });

// Two fields under one state (login first, password after) decipher only in that order.
TEST(Rc4, SecondFieldContinuesTheFirstFieldsStream) {
    const char kKey[] = "583C2KRT96";
    std::string login(128, '\0'), password(256, '\0');
    login.replace(0, 8, "operator");
    password.replace(0, 6, "secret");
    std::string cipherLogin = login, cipherPassword = password;

    RC4_KEY enc;
    RC4CodePrepare_Key(kKey, 10, &enc);
    RC4Code(&cipherLogin[0], uint32_t(cipherLogin.size()), &enc);
    RC4Code(&cipherPassword[0], uint32_t(cipherPassword.size()), &enc);

    RC4_KEY fresh;
    RC4CodePrepare_Key(kKey, 10, &fresh);
    std::string wrong = cipherPassword;
    RC4Code(&wrong[0], uint32_t(wrong.size()), &fresh);
    EXPECT_NE(wrong, password);

    RC4_KEY dec;
    RC4CodePrepare_Key(kKey, 10, &dec);
    RC4Code(&cipherLogin[0], uint32_t(cipherLogin.size()), &dec);
    RC4Code(&cipherPassword[0], uint32_t(cipherPassword.size()), &dec);
    EXPECT_EQ(cipherLogin, login);
    EXPECT_EQ(cipherPassword, password);
}

// Degenerate arguments change nothing and do not crash.
TEST(Rc4, DegenerateArgumentsAreHarmless) {
    RC4_KEY state;
    RC4CodePrepare_Key("k", 1, &state);
    const RC4_KEY before = state;
    uint8_t byte = 0x5a;
    RC4Code(&byte, 0, &state);
    RC4Code(nullptr, 16, &state);
    RC4Code(&byte, 1, nullptr);
    EXPECT_EQ(byte, 0x5a);
    EXPECT_EQ(std::memcmp(&before, &state, sizeof state), 0);
    RC4CodePrepare_Key(nullptr, 10, &state);
    RC4CodePrepare_Key("k", 0, &state);
    RC4CodePrepare_Key("k", 1, nullptr);
    for (int n = 0; n < 256; ++n)
        ASSERT_EQ(state.S[n], n);
}

}  // namespace
