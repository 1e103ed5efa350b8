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

// The command table: one entry per group, in the order the overview lists
// them (the commands of every day first). A group whose commands come from
// two files appears twice; each part is listed in its own part of the help.
enum class Part { Daily, RunningService, ThisComputer };
struct GroupEntry {
    const CommandGroup &(*group)();
    Part part;
};
const GroupEntry kGroups[] = {
    {&StatusCommands, Part::Daily},
    {&LogsCommands, Part::Daily},
    {&ServerControlCommands, Part::Daily},
    {&ProgramControlCommands, Part::Daily},
    {&UserControlCommands, Part::Daily},
    {&WebCommands, Part::Daily},
    {&FilesCommands, Part::Daily},
    {&FindCommands, Part::Daily},
    {&MonitorCommands, Part::Daily},
    {&ExchangeRepoCommands, Part::RunningService},
    {&KeyCommands, Part::ThisComputer},
    {&ConfigCommands, Part::ThisComputer},
    {&ConfigPasswdCommands, Part::ThisComputer},
    {&RepoCommands, Part::ThisComputer},
    {&WebUserCommands, Part::ThisComputer},
};
const struct {
    Part part;
    const char *heading;
} kParts[] = {
    {Part::Daily, "Daily commands"},
    {Part::RunningService, "Configurations of a running service"},
    {Part::ThisComputer, "Keys, settings files and service directories on this computer"},
};

constexpr size_t kHelpWidth = 79;
constexpr size_t kSynopsisColumn = 2;
constexpr size_t kSummaryColumn = 8;

// Words of `text` in lines of at most kHelpWidth columns; the first begins
// at `first` columns, the others at `rest`. A bracketed part of a synopsis
// ("[--key KEY.pem]") is kept on one line.
std::string wrapped(const std::string &text, size_t first, size_t rest)
{
    std::vector<std::string> words(1);
    int depth = 0;
    for (char ch : text) {
        depth += ch == '[' ? 1 : ch == ']' ? -1 : 0;
        if (ch == ' ' && depth == 0)
            words.emplace_back();
        else
            words.back() += ch;
    }
    std::string out(first, ' ');
    size_t column = first;
    bool lineEmpty = true;
    for (const std::string &word : words) {
        if (word.empty())
            continue;
        if (!lineEmpty && column + 1 + word.size() > kHelpWidth) {
            out += "\n" + std::string(rest, ' ');
            column = rest;
            lineEmpty = true;
        }
        if (!lineEmpty) {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
        lineEmpty = false;
    }
    return out + "\n";
}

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
    for (const GroupEntry &entry : kGroups) {
        const auto g = entry.group;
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

// One command of a list: its usage line (wrapped under itself), then its
// summary on a line of its own, so every line fits the terminal.
void printEntry(const std::string &group, const Command &c, FILE *to)
{
    const std::string usage = group + (c.name[0] ? std::string(" ") + c.name : std::string()) + " " + c.synopsis;
    std::fputs(wrapped(usage, kSynopsisColumn, kSummaryColumn - 2).c_str(), to);
    std::fputs(wrapped(c.summary, kSummaryColumn, kSummaryColumn).c_str(), to);
}

void printOverview(FILE *to)
{
    std::fprintf(to, "Usage: trkctl GROUP COMMAND [ARGS...]\n"
                     "  or:  trkctl GROUP COMMAND --help\n"
                     "  or:  trkctl --version\n\n"
                     "Makes, reads and checks the files of a TrkService service directory and\n"
                     "talks to a running service (UDP 1352 out, 1454 back; Monitor 9991/tcp).\n"
                     "Exit status: 0 done; 1 the command failed or the service refused it; 2 wrong\n"
                     "command line. Commands that report on a service take --json (see their help).\n");
    for (const auto &part : kParts) {
        std::fprintf(to, "\n%s:\n", part.heading);
        for (const GroupEntry &entry : kGroups) {
            if (entry.part != part.part)
                continue;
            for (const Command &c : entry.group().commands)
                printEntry(entry.group().name, c, to);
        }
    }
}

void printGroup(const CommandGroup &group, FILE *to)
{
    std::fprintf(to, "Usage: trkctl %s COMMAND [ARGS...]\n\n%s\n\nCommands:\n", group.name, group.summary);
    for (const Command &c : group.commands)
        printEntry(group.name, c, to);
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

// The options a command cannot do without: those of its synopsis that stand
// outside every [...] ("HOST --out DIR [--force]" needs --out), with the
// word after each ("DIR").
std::vector<std::pair<std::string, std::string>> requiredOptions(const Command &c)
{
    std::vector<std::pair<std::string, std::string>> out;
    const std::string synopsis = c.synopsis;
    int depth = 0;
    size_t i = 0;
    while (i < synopsis.size()) {
        const char ch = synopsis[i];
        if (ch == '[' || ch == ']') {
            depth += ch == '[' ? 1 : -1;
            ++i;
            continue;
        }
        size_t end = synopsis.find_first_of(" []", i);
        if (end == std::string::npos)
            end = synopsis.size();
        const std::string word = synopsis.substr(i, end - i);
        i = end == i ? i + 1 : end;
        if (depth != 0 || word.compare(0, 2, "--") != 0 ||
            std::find(c.valueOptions.begin(), c.valueOptions.end(), word) == c.valueOptions.end())
            continue;
        const size_t next = synopsis.find_first_not_of(' ', i);
        const size_t nextEnd = next == std::string::npos ? next : synopsis.find_first_of(" []", next);
        out.emplace_back(word, next == std::string::npos ? std::string() : synopsis.substr(next, nextEnd - next));
    }
    return out;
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
    for (const auto &required : requiredOptions(c)) {
        if (!args->has(required.first)) {
            *error = required.first + " " + required.second + " is needed";
            return false;
        }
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
