#ifndef TESTS_SUPPORT_MONITORCONTROL_H
#define TESTS_SUPPORT_MONITORCONTROL_H

// Control commands as an operator (or an attacker) sends them: an RSA key of
// the complex to encipher passwords with, and a logged-in Monitor session
// that sends a command and reads its _RESULT.

#include <cstdint>
#include <string>

#include "TrkRvx.h"

namespace trktest {

// An RSA key pair as the complex uses it: passwords are enciphered with the
// private key; the modulus is the stored key part, the exponent the key text.
struct ComplexKey {
    std::string pem, modulus, exponent;
    bool make();
    std::string encipher(const std::string &plain) const;
    // "<enciphered>|<key text>|<target>", the arguments of a control command.
    std::string args(const std::string &plain, const std::string &target) const;
};

class MonitorSession {
public:
    MonitorSession() = default;
    ~MonitorSession();
    MonitorSession(const MonitorSession &) = delete;
    MonitorSession &operator=(const MonitorSession &) = delete;

    // Logs in to 127.0.0.1:`port`, from `source` when given (a loopback
    // address such as 127.0.0.2: another peer of the same computer).
    bool open(int port, const std::string &source = std::string(), int timeoutMs = 10000);
    // Sends the _PACKET command; its _Code, or INT32_MIN without an answer.
    int command(const std::string &name, const std::string &data, std::string *text = nullptr,
                int timeoutMs = 10000);

private:
    RVXCli *m_cli = nullptr;
};

}  // namespace trktest

#endif
