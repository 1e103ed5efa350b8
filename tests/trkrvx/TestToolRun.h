// Test helpers for the compression and cipher tests: a private temporary
// folder, whole-file reads and writes, hexadecimal, and running a real tool
// (lzop, openssl) with an argument vector and files for its standard input
// and output. No shell is ever involved.
#ifndef TRKRVX_TESTTOOLRUN_H
#define TRKRVX_TESTTOOLRUN_H

#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char **environ;

namespace trktest {

using Bytes = std::vector<uint8_t>;

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "trkrvx-test-XXXXXX").string();
        if (mkdtemp(&pattern[0]))
            path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    bool ok() const { return !path_.empty(); }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline bool writeFile(const std::string &path, const void *data, size_t n) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char *>(data), std::streamsize(n));
    return bool(out);
}
inline bool writeFile(const std::string &path, const Bytes &data) {
    return writeFile(path, data.data(), data.size());
}
inline bool writeFile(const std::string &path, const std::string &data) {
    return writeFile(path, data.data(), data.size());
}

inline Bytes readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string toHex(const uint8_t *p, size_t n) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += kDigits[p[i] >> 4];
        s += kDigits[p[i] & 0x0f];
    }
    return s;
}
inline std::string toHex(const Bytes &b) { return toHex(b.data(), b.size()); }

// Hexadecimal digits, spaces between them allowed (as test vectors are printed).
inline Bytes fromHex(const std::string &hex) {
    Bytes out;
    int high = -1;
    for (char c : hex) {
        if (c == ' ')
            continue;
        const int v = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(uint8_t(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

// Runs `args` (args[0] looked up in PATH) with standard input from `inPath`
// (empty: /dev/null) and standard output into `outPath` (empty: /dev/null);
// standard error is dropped. The exit status, or -1 when it could not run.
inline int runTool(const std::vector<std::string> &args, const std::string &inPath = {},
                   const std::string &outPath = {}) {
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, inPath.empty() ? "/dev/null" : inPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.empty() ? "/dev/null" : outPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Settings-like text of about `size` bytes: sections and keys as the
// configurations hold them, varied enough not to collapse into one run.
inline std::string settingsText(size_t size) {
    std::string text;
    for (unsigned n = 0; text.size() < size; ++n) {
        text += "[Server_" + std::to_string(n) + "]\r\n";
        text += "GUID=6f1c" + std::to_string(n * 7919u % 100000u) + "-2b7e-4d0a-9c55-0a1b2c3d4e5f\r\n";
        text += "Name=Сервер опроса " + std::to_string(n) + "\r\n";
        text += "Path=/opt/novra/bin/srv" + std::to_string(n % 13) + "\r\n";
        text += "Autostart=" + std::to_string(n % 2) + "\r\nTimeout=" + std::to_string(1000 + n % 97) + "\r\n";
    }
    text.resize(size);
    return text;
}

}  // namespace trktest

#endif
