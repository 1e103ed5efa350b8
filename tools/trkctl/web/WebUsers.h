#ifndef TRKCTL_WEB_WEBUSERS_H
#define TRKCTL_WEB_WEBUSERS_H

// The operators who may use the dashboard: a file of lines
//   NAME:pbkdf2-sha256:ITERATIONS:SALT-HEX:HASH-HEX
// (blank lines and lines starting with "#" are skipped). Passwords are kept
// only as salted PBKDF2-HMAC-SHA256 hashes, slow on purpose, so a copy of the
// file does not give them away and guessing through the page is slow too.

#include <QString>
#include <map>
#include <mutex>
#include <string>

namespace trkweb {

constexpr int kUserHashIterations = 200000;

class WebUsers {
public:
    // False with `error` (naming the line) when the file cannot be read or a
    // line is not an entry.
    bool load(const QString &path, QString *error);
    bool empty() const { return m_entries.empty(); }
    // Whether `password` is `name`'s. An unknown name costs as much time as
    // a known one, so the answer's timing does not tell which names exist.
    bool check(const std::string &name, const std::string &password) const;

private:
    struct Entry {
        int iterations = 0;
        std::string salt, hash;   // raw bytes
    };
    std::map<std::string, Entry> m_entries;   // read-only after load()
    // One check at a time: guesses cannot take more than one core.
    mutable std::mutex m_checking;
};

// A line for the file (without its line feed), with a fresh salt; empty when
// the name is not valid or no random bytes could be had.
std::string MakeUserEntry(const std::string &name, const std::string &password,
                          int iterations = kUserHashIterations);

}  // namespace trkweb

#endif
