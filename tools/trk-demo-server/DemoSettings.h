#ifndef TRK_DEMO_SERVER_DEMOSETTINGS_H
#define TRK_DEMO_SERVER_DEMOSETTINGS_H

// Reads the settings file a server is started with: plain INI text, or the
// same packed with "#LZ2". Only what the demo server needs.

#include <map>
#include <string>

using IniSection = std::map<std::string, std::string>;
using IniFile = std::map<std::string, IniSection>;

// Reads and unpacks `path`. False with a reason in `error`.
bool LoadSettingsText(const std::string &path, std::string *text, std::string *error);
// Parses INI text: sections, keys and values trimmed, quotes removed.
IniFile ParseIni(const std::string &text);
// The section "Server_N" whose Id equals `id`, or null.
const IniSection *FindServerById(const IniFile &ini, int id);

#endif
