/*
 * Drives a headless Chromium for page tests. start() picks a free loopback port and launches
 * ChromeDriver on it. It then polls /status until the driver answers and opens a session, whose id
 * every later command is sent under. All commands go through command(), which builds the session
 * path, sends JSON and unwraps the protocol's "value" field, keeping the driver's error text for
 * lastError(). The helpers on top report success as a bool, or as an empty or null value. The
 * destructor deletes the session once one exists.
 */
#include "WebDriver.h"

#include <QFile>
#include <chrono>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace webtest {
namespace {

constexpr char kChromium[] = "/usr/bin/chromium";
constexpr char kDriver[] = "/usr/bin/chromedriver";
// The W3C key of an element reference.
constexpr char kElementKey[] = "element-6066-11e4-a52e-4f735466cecf";
// How long start() keeps polling ChromeDriver's /status before giving up.
constexpr int kDriverStartMs = 30000;

// Binds port 0 on loopback to learn a port the kernel considers free, then closes the socket.
// Returns 0 when no port could be learned.
int freeLoopbackPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(sa);
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &length) == 0)
        port = ntohs(sa.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

}  // namespace

std::string BrowserMissing()
{
    // Empty when both executables exist and can be run. Otherwise it names the first one missing,
    // and the browser is checked first.
    if (access(kChromium, X_OK) != 0)
        return std::string(kChromium) + " is not installed (Debian package chromium)";
    if (access(kDriver, X_OK) != 0)
        return std::string(kDriver) + " is not installed (Debian package chromium-driver)";
    return std::string();
}

Browser::Browser() = default;

Browser::~Browser()
{
    // A session exists only when start() got this far. Deleting it asks ChromeDriver to end the
    // browser session.
    if (m_http && !m_session.empty())
        m_http->Delete(("/session/" + m_session).c_str());
}

bool Browser::start(std::string *error)
{
    m_port = freeLoopbackPort();
    if (m_port <= 0 || !m_profile.isValid()) {
        *error = "no free port or temporary directory";
        return false;
    }
    if (!m_driver.start({kDriver, "--port=" + std::to_string(m_port), "--allowed-ips=127.0.0.1"},
                        {}, (m_profile.path() + "/chromedriver.out").toStdString())) {
        *error = "chromedriver does not start";
        return false;
    }
    m_http = std::make_unique<httplib::Client>("127.0.0.1", m_port);
    m_http->set_read_timeout(120, 0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDriverStartMs);
    // Polls every 100 ms until ChromeDriver answers. A driver that has exited ends the wait early
    // instead of running out the whole timeout.
    while (!m_http->Get("/status")) {
        if (std::chrono::steady_clock::now() > until || !m_driver.running()) {
            *error = "chromedriver does not answer";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // As root Chromium needs --no-sandbox; the rest keeps it from reaching
    // anything but the page under test.
    const nlohmann::json caps = {
        {"capabilities",
         {{"alwaysMatch",
           {{"browserName", "chrome"},
            {"goog:chromeOptions",
             {{"binary", kChromium},
              {"args",
               {"--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-dev-shm-usage", "--window-size=1360,900",
                "--user-data-dir=" + (m_profile.path() + "/profile").toStdString()}}}}}}}}};
    bool ok = false;
    const nlohmann::json v = command("POST", "/session", caps, &ok);
    if (!ok || !v.contains("sessionId")) {
        *error = "no browser session: " + v.dump();
        return false;
    }
    // From here on, command() prefixes every path except /session with this id.
    m_session = v["sessionId"].get<std::string>();
    return true;
}

nlohmann::json Browser::command(const char *method, const std::string &path, const nlohmann::json &body, bool *ok)
{
    *ok = false;
    // For example, with session "abc" the path "/url" becomes "/session/abc/url". Before a session
    // exists, and when creating one, the path is sent as it is.
    const std::string p = m_session.empty() || path == "/session" ? path : "/session/" + m_session + path;
    // Any method other than GET is sent as a POST carrying the JSON body.
    httplib::Result r = std::string(method) == "GET"
                            ? m_http->Get(p.c_str())
                            : m_http->Post(p.c_str(), body.dump(), "application/json");
    if (!r) {
        m_lastError = "no answer from chromedriver";
        return nullptr;
    }
    // Parsed without exceptions. A body that is not a JSON object with "value" yields null, and
    // `ok` stays false.
    const nlohmann::json j = nlohmann::json::parse(r->body, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("value"))
        return nullptr;
    *ok = r->status == 200;
    if (!*ok)
        m_lastError = j["value"].dump();
    return j["value"];
}

bool Browser::open(const std::string &url)
{
    bool ok = false;
    command("POST", "/url", {{"url", url}}, &ok);
    return ok;
}

nlohmann::json Browser::script(const std::string &body, const nlohmann::json &args)
{
    bool ok = false;
    nlohmann::json v = command("POST", "/execute/sync", {{"script", body}, {"args", args}}, &ok);
    // A failed script yields null, the same as a script that returned null.
    return ok ? v : nlohmann::json();
}

bool Browser::waitFor(const std::string &condition, int timeoutMs)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // The double negation turns any truthy value into true, so `condition` may be any
        // expression. A script that fails counts as false and is retried every 200 ms until the
        // deadline.
        const nlohmann::json v = script("return !!(" + condition + ");");
        if (v.is_boolean() && v.get<bool>())
            return true;
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

std::string Browser::element(const std::string &css)
{
    bool ok = false;
    const nlohmann::json v = command("POST", "/element", {{"using", "css selector"}, {"value", css}}, &ok);
    // The W3C reply carries the element's id under a fixed key; later /element/{id} commands need
    // that id.
    if (ok && v.is_object() && v.contains(kElementKey))
        return v[kElementKey].get<std::string>();
    // Set here only when the driver answered without a reference; a failed command has already set
    // lastError.
    if (ok)
        m_lastError = "no element for " + css + ": " + v.dump();
    return std::string();
}

bool Browser::click(const std::string &css)
{
    const std::string id = element(css);
    bool ok = false;
    // With no element found, no command is sent and `ok` stays false.
    if (!id.empty())
        command("POST", "/element/" + id + "/click", nlohmann::json::object(), &ok);
    return ok;
}

bool Browser::type(const std::string &css, const std::string &text)
{
    const std::string id = element(css);
    bool ok = false;
    if (!id.empty())
        command("POST", "/element/" + id + "/value", {{"text", text}}, &ok);
    return ok;
}

QByteArray Browser::screenshot()
{
    bool ok = false;
    const nlohmann::json v = command("GET", "/screenshot", nullptr, &ok);
    // The driver returns the PNG base64-encoded; it is decoded here, and the result is empty on
    // any failure.
    return ok && v.is_string() ? QByteArray::fromBase64(QByteArray::fromStdString(v.get<std::string>())) : QByteArray();
}

bool Browser::setWindowSize(int width, int height)
{
    bool ok = false;
    command("POST", "/window/rect", {{"width", width}, {"height", height}}, &ok);
    return ok;
}

}  // namespace webtest
