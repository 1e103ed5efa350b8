#include "TypeDef.h"

#include "Limits.h"

#include <cstring>

namespace trkrvx {
namespace {

struct CodeName {
    const char *text;
    FieldCode code;
    int kind;
};
const CodeName kCodes[] = {
    {"I4", FieldCode::I4, rvr_TInt32},  {"CB", FieldCode::CB, rvr_TBlob},
    {"CM", FieldCode::CM, rvr_TMemo},   {"L1", FieldCode::L1, rvr_TBool},
    {"F8", FieldCode::F8, rvr_TDouble}, {"B1", FieldCode::B1, rvr_TByte},
    {"CH32", FieldCode::CH32, rvr_TChar},
};

// A name is printable ASCII without the separator.
bool validName(const std::string &s) {
    if (s.empty())
        return false;
    for (unsigned char c : s)
        if (c < 0x20 || c >= 0x7f || c == '|')
            return false;
    return true;
}

// Splits "left|right" at the only bar.
bool splitBar(const std::string &line, std::string &left, std::string &right) {
    const size_t bar = line.find('|');
    if (bar == std::string::npos || line.find('|', bar + 1) != std::string::npos)
        return false;
    left = line.substr(0, bar);
    right = line.substr(bar + 1);
    return true;
}

}  // namespace

int fieldKind(FieldCode code) {
    for (const CodeName &c : kCodes)
        if (c.code == code)
            return c.kind;
    return rvr_TNone;
}

bool parseTypeDef(const char *text, TypeDef &out) {
    if (!text)
        return false;
    const size_t length = strnlen(text, kMaxTypeTextSize + 1);
    if (length == 0 || length > kMaxTypeTextSize)
        return false;
    const std::string all(text, length);

    std::vector<std::string> lines;
    size_t pos = 0;
    for (;;) {
        const size_t next = all.find("\r\n", pos);
        if (next == std::string::npos) {
            lines.push_back(all.substr(pos));
            break;
        }
        lines.push_back(all.substr(pos, next - pos));
        pos = next + 2;
    }

    TypeDef def;
    def.text = all;
    std::string count;
    if (!splitBar(lines[0], def.name, count) || !validName(def.name))
        return false;
    if (count.empty() || count.size() > 4 || count.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const int n = std::stoi(count);
    if (n > kMaxTypeFields || lines.size() != size_t(n) + 1)
        return false;

    for (int i = 1; i <= n; ++i) {
        FieldDef field;
        std::string code;
        if (!splitBar(lines[i], field.name, code) || !validName(field.name))
            return false;
        bool known = false;
        for (const CodeName &c : kCodes)
            if (code == c.text) {
                field.code = c.code;
                known = true;
            }
        if (!known)
            return false;
        def.fields.push_back(std::move(field));
    }
    out = std::move(def);
    return true;
}

}  // namespace trkrvx
