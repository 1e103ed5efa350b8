#ifndef CORE_SERVICEOPTIONS_H
#define CORE_SERVICEOPTIONS_H

// The service's command line: TrkService [--help | --version | DIRECTORY].

#include <string>

struct ServiceOptions {
    enum class Action { Run, Help, Version, Usage };
    Action action = Action::Run;
    std::string directory;   // empty: the default service directory
    std::string error;       // set for Action::Usage
};

ServiceOptions ParseServiceOptions(int argc, const char *const argv[]);

// The texts printed for --help and --version. The manual page is made from
// them, so they are the one description of the command line.
const char *ServiceHelpText();
std::string ServiceVersionText();

// Prints one start-up failure to standard error: what went wrong and what to
// do about it. The log gets its own line; this one is for whoever started
// the service by hand or reads the service manager's journal.
void ReportStartupFailure(const std::string &what, const std::string &advice);

#endif
