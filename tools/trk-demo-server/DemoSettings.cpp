#include "DemoSettings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "TrkRvx.h"

namespace {

constexpr size_t kMaxSettingsFile = 16u * 1024u * 1024u;

std::string trim(const std::string &s)
{
    const char *ws = " \t\r\n";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos)
        return std::string();
    size_t e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

}  // namespace

bool LoadSettingsText(const std::string &path, std::string *text, std::string *error)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) {
        *error = "cannot open " + path;
        return false;
    }
    std::string raw;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0 && raw.size() <= kMaxSettingsFile)
        raw.append(buf, n);
    fclose(f);
    if (raw.size() > kMaxSettingsFile) {
        *error = "settings file too large";
        return false;
    }
    if (RVXDataIsCompress(raw.data(), static_cast<uint32_t>(raw.size())) == 1) {
        void *out = nullptr;
        uint32_t outLen = 0;
        if (RVXDataDeCompress(raw.data(), static_cast<uint32_t>(raw.size()), &out, &outLen) != 0 ||
            !out) {
            *error = "damaged packed settings file";
            return false;
        }
        text->assign(static_cast<const char *>(out), outLen);
        RVMemFree(out);
        return true;
    }
    *text = raw;
    return true;
}

IniFile ParseIni(const std::string &text)
{
    IniFile ini;
    std::string section;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            nl = text.size();
        std::string line = trim(text.substr(pos, nl - pos));
        pos = nl + 1;
        if (line.empty() || line[0] == ';' || line[0] == '#')
            continue;
        if (line.front() == '[' && line.back() == ']') {
            section = trim(line.substr(1, line.size() - 2));
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = trim(line.substr(0, eq));
        std::string value = trim(line.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        ini[section][key] = value;
    }
    return ini;
}

const IniSection *FindServerById(const IniFile &ini, int id)
{
    for (const auto &sec : ini) {
        if (sec.first.compare(0, 7, "Server_") != 0)
            continue;
        auto it = sec.second.find("Id");
        if (it != sec.second.end() && atoi(it->second.c_str()) == id)
            return &sec.second;
    }
    return nullptr;
}
