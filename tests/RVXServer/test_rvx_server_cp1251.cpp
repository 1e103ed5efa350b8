// Windows-1251 texts of Monitor clients to UTF-8.
#include <gtest/gtest.h>

#include <QTextCodec>
#include <cstring>

#include "RVXServer/Cp1251.h"

namespace {

TEST(Cp1251, EveryDefinedByteMatchesTheSystemCodec)
{
    QTextCodec *codec = QTextCodec::codecForName("windows-1251");
    ASSERT_NE(codec, nullptr);
    for (int b = 1; b < 256; ++b) {
        if (b == 0x98)
            continue;
        const char in = char(b);
        EXPECT_EQ(Cp1251ToUtf8(&in, 1, 8), codec->toUnicode(&in, 1).toUtf8().toStdString()) << "byte " << b;
    }
}

struct CutCase {
    const char *name;
    std::string input;
    size_t maxBytes;
    std::string expected;
};

class Cp1251CutTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(Cp1251CutTest, Converts)
{
    const CutCase &c = GetParam();
    EXPECT_EQ(Cp1251ToUtf8(c.input.data(), c.input.size(), c.maxBytes), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Cp1251CutTest,
    ::testing::Values(CutCase{"Ascii", "login", 99, "login"},
                      CutCase{"Cyrillic", "\xcf\xf0\xe8", 99, "\xd0\x9f\xd1\x80\xd0\xb8"},
                      CutCase{"UndefinedDropped", "a\x98" "b", 99, "ab"},
                      CutCase{"ThreeByteSign", "\x88", 99, "\xe2\x82\xac"},
                      CutCase{"StopsAtNul", std::string("ab\0cd", 5), 99, "ab"},
                      // 50 two-byte letters do not fit 99 bytes: 49 whole ones do.
                      CutCase{"CutOnCharacterBoundary", std::string(50, '\xe0'), 99,
                              [] {
                                  std::string s;
                                  for (int i = 0; i < 49; ++i)
                                      s += "\xd0\xb0";
                                  return s;
                              }()},
                      CutCase{"CutBeforeThreeByteSign", std::string(97, 'a') + "\x88", 99, std::string(97, 'a')}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Cp1251, FixedBufferIsAlwaysTerminated)
{
    char out[100];
    std::memset(out, 'Z', sizeof out);
    const std::string in(300, '\xe0');
    Cp1251ToUtf8(in.data(), in.size(), out, sizeof out);
    EXPECT_EQ(std::strlen(out), 98u);
}

}  // namespace
