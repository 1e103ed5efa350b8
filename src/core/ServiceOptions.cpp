#include "core/ServiceOptions.h"

#include <cstdio>
#include <cstring>

#include "core/ServiceGlobals.h"

ServiceOptions ParseServiceOptions(int argc, const char *const argv[])
{
    ServiceOptions o;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (!optionsEnded && std::strcmp(a, "--") == 0) {
            optionsEnded = true;
            continue;
        }
        if (!optionsEnded && (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0)) {
            o.action = ServiceOptions::Action::Help;
            return o;
        }
        if (!optionsEnded && (std::strcmp(a, "--version") == 0 || std::strcmp(a, "-V") == 0)) {
            o.action = ServiceOptions::Action::Version;
            return o;
        }
        // A mistyped option must not be taken for a directory and filled.
        if (!optionsEnded && a[0] == '-') {
            o.action = ServiceOptions::Action::Usage;
            o.error = std::string("unknown option ") + a;
            return o;
        }
        if (!o.directory.empty() || !a[0]) {
            o.action = ServiceOptions::Action::Usage;
            o.error = a[0] ? "more than one service directory given" : "empty service directory";
            return o;
        }
        o.directory = a;
    }
    return o;
}

const char *ServiceHelpText()
{
    return "Usage: TrkService [DIRECTORY]\n"
           "  or:  TrkService --help | --version\n"
           "\n"
           "The supervising service of NOVRA-14 Control: starts the servers and server\n"
           "programs configured for this computer, watches and restarts them, answers\n"
           "the configuration tool over UDP and serves operator Monitor sessions.\n"
           "\n"
           "DIRECTORY is the service directory; it must hold the repository index\n"
           "SrvCfg.ini (make one with: trkctl repo init DIRECTORY). Without it the\n"
           "directory is ~/.config/NOVRA/Server. The log is DIRECTORY/TrkService.log.\n"
           "\n"
           "Options:\n"
           "  -h, --help     print this text and exit\n"
           "  -V, --version  print the version and exit\n"
           "\n"
           "Ports: 9991/tcp Monitor server, 1352/udp configuration requests,\n"
           "1454/udp replies to the configuration tool.\n"
           "\n"
           "One service runs per computer: a second one refuses to start.\n"
           "SIGTERM, SIGINT, SIGHUP and SIGQUIT stop it in order (servers get their stop\n"
           "event, then SIGKILL after 40 s). Under systemd it reports readiness through\n"
           "NOTIFY_SOCKET.\n"
           "\n"
           "Exit status: 0 after a stop by signal; 2 on a wrong command line; 255 when\n"
           "the service cannot start (the reason is on standard error and in the log).\n";
}

std::string ServiceVersionText()
{
    return std::string("TrkService ") + g_FileVersion.toStdString() + " (" + TrkServiceName + ")\n";
}

void ReportStartupFailure(const std::string &what, const std::string &advice)
{
    std::fprintf(stderr, "TrkService: %s%s%s\n", what.c_str(), advice.empty() ? "" : " \xe2\x80\x94 ",
                 advice.c_str());
}
