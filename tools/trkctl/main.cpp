// trkctl: makes, reads and checks the files of a TrkService service
// directory. Usage: trkctl GROUP COMMAND [ARGS...] [--help]

#include <QTemporaryDir>
#include <QtGlobal>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Command.h"
#include "ToolSupport.h"
#include "core/LogDebug.h"
#include "core/ServiceGlobals.h"

namespace trkctl {
namespace {

// The command table: one entry per group.
const CommandGroup &(*const kGroups[])() = {
    &ConfigCommands,
    &RepoCommands,
    &KeyCommands,
    &MonitorCommands,
    &ExchangeRepoCommands,
    &FindCommands,
    &StatusCommands,
    &LogsCommands,
    &FilesCommands,
    &ConfigPasswdCommands,
    &ServerControlCommands,
    &ProgramControlCommands,
    &UserControlCommands,
    &WebCommands,
    &WebUserCommands,
};

// "group command synopsis", without the blank of a group's only, unnamed command.
std::string usageLine(const CommandGroup &group, const Command &c)
{
    std::string line = group.name;
    if (c.name[0])
        line += std::string(" ") + c.name;
    return line + " " + c.synopsis;
}

// A group's commands may come from several files (repo: the local repository
// commands and the exchange with a running service); they are merged by name.
bool findGroup(const char *name, CommandGroup *out)
{
    bool found = false;
    for (auto g : kGroups) {
        if (std::strcmp(g().name, name) != 0)
            continue;
        if (!found) {
            out->name = g().name;
            out->summary = g().summary;
        }
        if (!out->summary[0])
            out->summary = g().summary;
        out->commands.insert(out->commands.end(), g().commands.begin(), g().commands.end());
        found = true;
    }
    return found;
}

void printOverview(FILE *to)
{
    std::fprintf(to, "Usage: trkctl GROUP COMMAND [ARGS...]\n"
                     "  or:  trkctl GROUP COMMAND --help\n"
                     "  or:  trkctl --version\n\n"
                     "Makes, reads and checks the files of a TrkService service directory and\n"
                     "talks to a running service (UDP 1352 out, 1454 back; Monitor 9991/tcp).\n"
                     "Exit status: 0 done; 1 the command failed or the service refused it; 2 wrong\n"
                     "command line.\n\nCommands:\n");
    for (auto group : kGroups) {
        for (const Command &c : group().commands)
            std::fprintf(to, "  %-48s %s\n", (std::string(group().name) + " " + c.name + " " + c.synopsis).c_str(),
                         c.summary);
    }
}

void printGroup(const CommandGroup &group, FILE *to)
{
    std::fprintf(to, "Usage: trkctl %s COMMAND [ARGS...]\n\n%s\n\nCommands:\n", group.name, group.summary);
    for (const Command &c : group.commands)
        std::fprintf(to, "  %-48s %s\n", (std::string(group.name) + " " + c.name + " " + c.synopsis).c_str(), c.summary);
}

void printCommand(const CommandGroup &group, const Command &c, FILE *to)
{
    std::fprintf(to, "Usage: trkctl %s\n\n%s\n%s", usageLine(group, c).c_str(), c.summary, c.details);
}

bool isHelp(const char *arg)
{
    return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0;
}

// Options that take a whole number, wherever they appear, and their range.
struct NumericOption {
    const char *name;
    long min;
    long max;
    const char *unit;
};
const NumericOption kNumericOptions[] = {
    {"--timeout", 1, 3600, "seconds"},
    {"--port", 1, 65535, "port number"},
};

// False with `error` set when `name` is numeric and `value` is not a whole
// number in its range ("10s", "0", "-1", "1e3" and "" are all refused).
bool numericInRange(const std::string &name, const std::string &value, std::string *error)
{
    for (const NumericOption &o : kNumericOptions) {
        if (name != o.name)
            continue;
        bool digits = !value.empty() && value.size() <= 9;
        for (char ch : value)
            digits = digits && ch >= '0' && ch <= '9';
        const long n = digits ? std::strtol(value.c_str(), nullptr, 10) : -1;
        if (!digits || n < o.min || n > o.max) {
            *error = name + " must be a whole number from " + std::to_string(o.min) + " to " +
                     std::to_string(o.max) + " (" + o.unit + "), not \"" + value + "\"";
            return false;
        }
    }
    return true;
}

// Splits the command's arguments into positional ones and options. False on
// an unknown option or an option without its value.
bool parseArgs(const Command &c, int argc, char **argv, Args *args, std::string *error)
{
    bool optionsEnded = false;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        const bool flag = !optionsEnded &&
                          std::find(c.flagOptions.begin(), c.flagOptions.end(), a) != c.flagOptions.end();
        if (flag) {
            args->options[a] = "1";
            continue;
        }
        // A short option that takes a value ("-n 20") is listed as such.
        const bool shortValue = !optionsEnded && a.size() == 2 && a[0] == '-' && a[1] != '-' &&
                                std::find(c.valueOptions.begin(), c.valueOptions.end(), a) != c.valueOptions.end();
        if (!shortValue && (optionsEnded || a.size() < 2 || a.compare(0, 2, "--") != 0)) {
            args->positional.push_back(a);
            continue;
        }
        if (a == "--") {
            optionsEnded = true;
            continue;
        }
        std::string name = a, value;
        const size_t eq = a.find('=');
        if (eq != std::string::npos) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
        }
        bool isFlag = false;
        for (const std::string &o : c.flagOptions)
            isFlag = isFlag || o == name;
        if (isFlag) {
            if (eq != std::string::npos) {
                *error = "option " + name + " takes no value";
                return false;
            }
            args->options[name] = "1";
            continue;
        }
        bool known = false;
        for (const std::string &o : c.valueOptions)
            known = known || o == name;
        if (!known) {
            *error = "unknown option " + name;
            return false;
        }
        if (eq == std::string::npos) {
            if (i + 1 >= argc) {
                *error = "option " + name + " needs a value";
                return false;
            }
            value = argv[++i];
        }
        if (!numericInRange(name, value, error))
            return false;
        args->options[name] = value;
        args->ordered.emplace_back(name, value);
    }
    const int n = static_cast<int>(args->positional.size());
    if (n < c.minArgs || n > c.maxArgs) {
        *error = "wrong number of arguments";
        return false;
    }
    return true;
}

int run(int argc, char **argv)
{
    if (argc >= 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
        std::printf("trkctl %s (%s)\n", g_FileVersion.toLocal8Bit().constData(), TrkServiceName);
        return kExitOk;
    }
    if (argc < 2 || isHelp(argv[1])) {
        printOverview(argc < 2 ? stderr : stdout);
        return argc < 2 ? kExitUsage : kExitOk;
    }
    CommandGroup merged{"", "", {}};
    const CommandGroup *group = findGroup(argv[1], &merged) ? &merged : nullptr;
    if (!group) {
        std::fprintf(stderr, "trkctl: unknown command group \"%s\"\n\n", argv[1]);
        printOverview(stderr);
        return kExitUsage;
    }
    // A group with one unnamed command takes its arguments right after the group.
    const bool single = group->commands.size() == 1 && !group->commands[0].name[0];
    const int first = single ? 2 : 3;
    if (!single && (argc < 3 || isHelp(argv[2]))) {
        printGroup(*group, argc < 3 ? stderr : stdout);
        return argc < 3 ? kExitUsage : kExitOk;
    }
    const Command *command = single ? &group->commands[0] : nullptr;
    for (const Command &c : group->commands) {
        if (!single && std::strcmp(c.name, argv[2]) == 0)
            command = &c;
    }
    if (!command) {
        std::fprintf(stderr, "trkctl: unknown command \"%s %s\"\n\n", argv[1], argv[2]);
        printGroup(*group, stderr);
        return kExitUsage;
    }
    for (int i = first; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0)
            break;
        if (isHelp(argv[i])) {
            printCommand(*group, *command, stdout);
            return kExitOk;
        }
    }
    Args args;
    std::string error;
    if (!parseArgs(*command, argc - first, argv + first, &args, &error)) {
        std::fprintf(stderr, "trkctl %s: %s\n\n", usageLine(*group, *command).c_str(), error.c_str());
        printCommand(*group, *command, stderr);
        return kExitUsage;
    }
    return command->run(args);
}

}  // namespace
}  // namespace trkctl

namespace {
// Qt's own warnings (sockets, host lookups) are not for the operator's
// terminal: trkctl reports every failure itself.
void quietQtMessages(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    if (type == QtFatalMsg) {
        std::fprintf(stderr, "trkctl: %s\n", text.toLocal8Bit().constData());
        std::abort();
    }
}
}  // namespace

int main(int argc, char **argv)
{
    qInstallMessageHandler(quietQtMessages);
    // Service code used here may write log lines; they go to a private
    // directory that disappears with the run (the check command reads them).
    QTemporaryDir logDir;
    if (!logDir.isValid() || !CLogDebug::_setPath(logDir.path()))
        return trkctl::Fail(QStringLiteral("temporary directory"), QStringLiteral("cannot be created"));
    return trkctl::run(argc, argv);
}
