#ifndef TRKCTL_COMMAND_H
#define TRKCTL_COMMAND_H

// The command table of trkctl: groups of commands ("config pack"), each with
// its arguments, options and help text.

#include <map>
#include <string>
#include <vector>

namespace trkctl {

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;   // the command failed, or a check found errors
constexpr int kExitUsage = 2;     // wrong command line

// A parsed command line of one command.
struct Args {
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;   // "--key" -> value (the last one given)
    std::vector<std::pair<std::string, std::string>> ordered;   // every option given, in order

    // Every value given for a repeatable option, in order.
    std::vector<std::string> values(const std::string &option) const
    {
        std::vector<std::string> out;
        for (const auto &o : ordered) {
            if (o.first == option)
                out.push_back(o.second);
        }
        return out;
    }

    bool has(const std::string &option) const { return options.count(option) != 0; }
    std::string value(const std::string &option) const
    {
        auto it = options.find(option);
        return it == options.end() ? std::string() : it->second;
    }
};

struct Command {
    const char *name;       // "pack"
    const char *synopsis;   // "SETTINGS.ini OUT"
    const char *summary;    // one line for the command list
    const char *details;    // the rest of its --help text
    std::vector<std::string> valueOptions;   // options that take a value ("--key")
    int minArgs;
    int maxArgs;
    int (*run)(const Args &args);
    std::vector<std::string> flagOptions = {};   // options without a value ("--json", "-f")
};

struct CommandGroup {
    const char *name;
    const char *summary;
    std::vector<Command> commands;
};

// The groups; main.cpp lists them in its table.
const CommandGroup &ConfigCommands();
const CommandGroup &RepoCommands();
const CommandGroup &KeyCommands();
const CommandGroup &FindCommands();
const CommandGroup &ExchangeRepoCommands();
const CommandGroup &MonitorCommands();
const CommandGroup &StatusCommands();
const CommandGroup &LogsCommands();
const CommandGroup &FilesCommands();
const CommandGroup &ConfigPasswdCommands();
const CommandGroup &ServerControlCommands();
const CommandGroup &ProgramControlCommands();
const CommandGroup &UserControlCommands();
const CommandGroup &WebCommands();
const CommandGroup &WebUserCommands();

}  // namespace trkctl

#endif
