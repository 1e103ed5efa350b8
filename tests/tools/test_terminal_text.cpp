// Remote text on a terminal: control characters shown, the rest kept.
#include <gtest/gtest.h>

#include "TerminalText.h"

namespace {

struct TerminalCase {
    const char *name;
    QString in, out;
};

class TerminalText : public ::testing::TestWithParam<TerminalCase> {};

TEST_P(TerminalText, ShowsControlsAsEscapes)
{
    // Compared as std::string, so a failing case prints both texts.
    EXPECT_EQ(VisibleControls(GetParam().in).toStdString(), GetParam().out.toStdString());
}

// Tab, newline and Cyrillic letters pass unchanged. ESC, BEL, CR, backspace, DEL and the C1
// character 0x9b each become a \xNN escape with two lower-case hex digits, and the characters
// after them stay as text.
INSTANTIATE_TEST_SUITE_P(
    Cases, TerminalText,
    ::testing::Values(
        TerminalCase{"PlainKept", QString::fromUtf8("строка 1\tполе\n"), QString::fromUtf8("строка 1\tполе\n")},
        TerminalCase{"ClearScreen", QStringLiteral("a\x1b[2Jb"), QStringLiteral("a\\x1b[2Jb")},
        TerminalCase{"TitleAndBell", QStringLiteral("\x1b]0;t\x07"), QStringLiteral("\\x1b]0;t\\x07")},
        TerminalCase{"CarriageReturnAndBackspace", QStringLiteral("ok\r\bx"), QStringLiteral("ok\\x0d\\x08x")},
        TerminalCase{"DeleteAndC1", QString(QChar(0x7f)) + QChar(0x9b) + "1m",
                     QStringLiteral("\\x7f\\x9b1m")}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
