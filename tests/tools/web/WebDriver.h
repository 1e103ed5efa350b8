#ifndef TESTS_TOOLS_WEB_WEBDRIVER_H
#define TESTS_TOOLS_WEB_WEBDRIVER_H

// A headless Chromium driven through ChromeDriver's WebDriver protocol (JSON
// over HTTP on loopback), enough to open a page, find, click and type, run a
// script and take a screenshot.

#include <QByteArray>
#include <QTemporaryDir>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "support/TestSupport.h"

namespace httplib {
class Client;
}

namespace webtest {

// Why the browser cannot be used here, or empty when it can.
std::string BrowserMissing();

class Browser {
public:
    Browser();
    ~Browser();
    Browser(const Browser &) = delete;
    Browser &operator=(const Browser &) = delete;

    // Starts ChromeDriver and a browser session. False with `error` set.
    bool start(std::string *error);

    bool open(const std::string &url);
    // The value of a script (its "return ..."), null when it failed.
    nlohmann::json script(const std::string &body, const nlohmann::json &args = nlohmann::json::array());
    // Waits up to `timeoutMs` for `condition` (a script expression) to be true.
    bool waitFor(const std::string &condition, int timeoutMs);
    // Clicks the first element matching `css`; false when there is none.
    bool click(const std::string &css);
    // Types into the first element matching `css`.
    bool type(const std::string &css, const std::string &text);
    // A PNG of the window.
    QByteArray screenshot();
    bool setWindowSize(int width, int height);
    // What the driver said when the last command failed.
    std::string lastError() const { return m_lastError; }

private:
    nlohmann::json command(const char *method, const std::string &path, const nlohmann::json &body, bool *ok);
    std::string element(const std::string &css);

    QTemporaryDir m_profile;
    trktest::ChildProcess m_driver;
    int m_port = 0;
    std::unique_ptr<httplib::Client> m_http;
    std::string m_session;
    std::string m_lastError;
};

}  // namespace webtest

#endif
