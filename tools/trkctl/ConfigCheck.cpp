/*
 * Runs a settings file through the service's own loader in a temporary directory and reports,
 * section by section, what a computer would run. CheckConfiguration reads and if needed unpacks
 * the file, writes it as settings.ini, and points the service globals (computer name, directory,
 * log path) at it. It then loads it into the global model lists and compares each Server_N and
 * Program_N section with the records the loader kept. ModelRecords frees those lists on every
 * return. The loader's log lines, the lint findings and the tallies form the result, and the error
 * count alone decides the exit status.
 */
#include "ConfigCheck.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostInfo>
#include <QStringList>
#include <QTemporaryDir>

#include "Command.h"
#include "ConfigLint.h"
#include "ReplyExplain.h"
#include "ToolSupport.h"
#include "core/ConfigModel.h"
#include "core/IniFile.h"
#include "core/LogDebug.h"
#include "core/Repository.h"
#include "core/ServiceGlobals.h"
#include "core/SettingsLoader.h"

namespace trkctl {
namespace {

// Each loader log line begins with a marker and time stamp of this many characters, which readLog
// cuts off.
constexpr int kLogPrefixLen = 25;   // "=> dd.mm.yy hh:mm:ss.mmm "

// Reads keys of the settings file, to explain what the loader did with them.
class Settings {
public:
    explicit Settings(const QString &path) : m_ini(path) {}
    // `out` starts as the default, so a missing key yields `def`.
    QString text(const QString &section, const char *key, const QString &def = QString())
    {
        QString out = def;
        m_ini.GetPrivateProfileString_(section, key, def, out);
        return out;
    }
    int number(const QString &section, const char *key, int def)
    {
        return m_ini.GetPrivateProfileInt_(section, key, def);
    }
    QStringList sections() { return m_ini.sections(); }

private:
    CReadINI m_ini;
};

// Counts and names gathered while reporting. The error count picks the exit status and the names
// fill CheckSummary.
struct Tally {
    int errors = 0;
    int warnings = 0;
    int serversHere = 0;
    int programsHere = 0;
    QStringList serverNames;
    QStringList programNames;
};

// Frees what the loader put into the model, when the check ends. Nothing
// runs here, so no record has a child or a client link.
class ModelRecords {
public:
    ModelRecords() = default;
    // The model lists are globals guarded by g_ModelMutex, so they are freed under that lock. They
    // are also cleared, so a later load in the same process starts from empty lists.
    ~ModelRecords()
    {
        std::lock_guard<std::recursive_mutex> guard(g_ModelMutex);
        qDeleteAll(g_ProgList);
        qDeleteAll(g_SrvList);
        qDeleteAll(g_ServiceList);
        qDeleteAll(g_GroupList);
        qDeleteAll(g_ConfigList);
        g_ProgList.clear();
        g_SrvList.clear();
        g_ServiceList.clear();
        g_GroupList.clear();
        g_ConfigList.clear();
    }
    ModelRecords(const ModelRecords &) = delete;
    ModelRecords &operator=(const ModelRecords &) = delete;
};

// An unreadable log gives an empty list, and the report then shows zero loader lines.
QStringList readLog(const QString &path)
{
    QFile file(path);
    QStringList lines;
    if (!file.open(QIODevice::ReadOnly))
        return lines;
    for (const QString &line : QString::fromLocal8Bit(file.readAll()).split('\n', Qt::SkipEmptyParts)) {
        QString text = line.mid(kLogPrefixLen);
        // Trailing whitespace is trimmed, which also removes a carriage return left by the split
        // on '\n'.
        while (!text.isEmpty() && text.back().isSpace())
            text.chop(1);
        lines << text;
    }
    return lines;
}

// Returns the smaller of the declared count and what IniHighestIndex gives for the prefix: a count
// of 5 with a result of 3 walks sections 1 to 3.
int boundOf(int count, const QStringList &sections, const char *prefix)
{
    const int highest = IniHighestIndex(sections, QString::fromLatin1(prefix));
    return count < highest ? count : highest;
}

void reportGroupsAndNodes()
{
    Say(QStringLiteral("Groups (%1):").arg(g_GroupList.size()));
    for (const SGroupDescr *g : g_GroupList)
        Say(QStringLiteral("  %1  \"%2\"  Id=%3").arg(g->GUID, g->Name).arg(g->Id));
    Say(QStringLiteral("Nodes (%1):").arg(g_ServiceList.size()));
    for (const SNodeDescr *n : g_ServiceList) {
        // A node belongs to this computer when its Computer matches g_sCompName, ignoring case.
        const bool here = n->Computer.compare(g_sCompName, Qt::CaseInsensitive) == 0;
        Say(QStringLiteral("  %1  computer \"%2\"%3").arg(n->GUID, n->Computer, here ? "  [this computer]" : ""));
    }
}

void reportServers(Settings &in, const QStringList &sections, int srvNum, Tally *tally)
{
    const int bound = boundOf(srvNum, sections, "Server_");
    Say(QStringLiteral("Servers (SrvNum=%1):").arg(srvNum));
    int listed = 0;   // g_SrvList holds the kept servers in section order
    // Sections are walked in number order, the order the loader keeps servers in, so `listed`
    // moves on only when the next kept record's GUID matches this section.
    for (int n = 1; n <= bound; ++n) {
        const QString section = QStringLiteral("Server_%1").arg(n);
        const QString guid = in.text(section, "GUID");
        QString verdict;
        // The verdicts are tried in order: missing section, no GUID, disabled, unknown node or
        // group, other computer, then kept or refused.
        if (!sections.contains(section)) {
            verdict = "no such section: skipped";
        } else if (guid.isEmpty()) {
            verdict = "no GUID: skipped";
        } else if (in.number(section, "Enabled", 1) == 0) {
            verdict = "disabled (Enabled=0)";
        } else {
            const QString nodeGuid = in.text(section, "Computer");
            const SNodeDescr *node = FindServiceByGUID(nodeGuid);
            const QString groupGuid = in.text(section, "Group");
            if (!node) {
                verdict = QStringLiteral("ERROR: its node (Computer=%1) is not in the file").arg(nodeGuid);
                ++tally->errors;
            } else if (!FindGroupByGUID(groupGuid)) {
                verdict = QStringLiteral("ERROR: its group (Group=%1) is not in the file").arg(groupGuid);
                ++tally->errors;
            } else if (node->Computer.compare(g_sCompName, Qt::CaseInsensitive) != 0) {
                verdict = QStringLiteral("not this computer: runs on \"%1\"").arg(node->Computer);
            } else if (listed < g_SrvList.size() && guid == QString::fromLocal8Bit(g_SrvList[listed]->GUID)) {
                const SSrvDescr *srv = g_SrvList[listed++];
                // The wait shows only with autostart and a positive StartTimeout, for example
                // "autostart after 10 s".
                QString start = srv->Autostart ? QStringLiteral("autostart") : QStringLiteral("manual start");
                if (srv->Autostart && srv->StartTimeout > 0)
                    start += QStringLiteral(" after %1 s").arg(srv->StartTimeout);
                verdict = QStringLiteral("RUNS HERE (%1, port %2)\n      start command: %3")
                              .arg(start)
                              .arg(srv->ServerPort)
                              .arg(QString::fromLocal8Bit(srv->startCommand));
                ++tally->serversHere;
                const QString name = in.text(section, "Name");
                // The Name key is reported when present, the GUID otherwise.
                tally->serverNames << (name.isEmpty() ? guid : name);
            } else {
                verdict = "ERROR: refused by the loader (see the log lines below)";
                ++tally->errors;
            }
        }
        Say(QStringLiteral("  %1  %2  %3").arg(section, guid.isEmpty() ? "-" : guid, verdict));
    }
}

void reportPrograms(Settings &in, const QStringList &sections, int progNum, Tally *tally)
{
    const int bound = boundOf(progNum, sections, "Program_");
    Say(QStringLiteral("Programs (ProgNum=%1):").arg(progNum));
    int listed = 0;   // g_ProgList holds the kept programs in section order
    for (int n = 1; n <= bound; ++n) {
        const QString section = QStringLiteral("Program_%1").arg(n);
        const QString guid = in.text(section, "GUID");
        QString verdict;
        if (!sections.contains(section)) {
            verdict = "no such section: skipped";
        } else if (guid.isEmpty() || in.text(section, "PathProg").isEmpty()) {
            verdict = "WARNING: no GUID or no PathProg: skipped";
            ++tally->warnings;
        } else if (!FindServiceByGUID(in.text(section, "Computer"))) {
            verdict = QStringLiteral("WARNING: its node (Computer=%1) is not in the file: dropped")
                          .arg(in.text(section, "Computer"));
            ++tally->warnings;
        } else if (listed < g_ProgList.size() && guid == QString::fromLocal8Bit(g_ProgList[listed]->GUID)) {
            const SProgDescr *prog = g_ProgList[listed++];
            const QString computer = QString::fromLocal8Bit(prog->computerName);
            if (computer.compare(g_sCompName, Qt::CaseInsensitive) == 0) {
                // A kept program with stopRequested set is reported as manual start, any other as
                // autostart.
                const QString start = prog->stopRequested ? QStringLiteral("manual start") : QStringLiteral("autostart");
                verdict = QStringLiteral("RUNS HERE (%1)\n      start command: %2 %3")
                              .arg(start, QString::fromLocal8Bit(prog->PathProg),
                                   QString::fromLocal8Bit(prog->Parameters));
                ++tally->programsHere;
                const QString name = in.text(section, "Name");
                tally->programNames << (name.isEmpty() ? guid : name);
            } else {
                verdict = QStringLiteral("not this computer: runs on \"%1\"").arg(computer);
            }
        } else {
            verdict = "ERROR: refused by the loader (see the log lines below)";
            ++tally->errors;
        }
        Say(QStringLiteral("  %1  %2  %3").arg(section, guid.isEmpty() ? "-" : guid, verdict));
    }
}

}  // namespace

int CheckConfiguration(const CheckOptions &options, CheckSummary *summary)
{
    QByteArray data;
    QString error;
    // ReadWholeFile rejects input larger than kMaxInputSize.
    if (!ReadWholeFile(options.file, kMaxInputSize, &data, &error))
        return Fail(options.file, error);
    // Data starting with repo::kPackedMark is unpacked before it is written; plain settings are
    // written unchanged.
    const bool packed = data.startsWith(repo::kPackedMark);
    QByteArray plain = data;
    if (packed && !UnpackConfigureData(data, &plain))
        return Fail(options.file, QStringLiteral("damaged packed data: the service would refuse it"));

    QTemporaryDir work;
    if (!work.isValid())
        return Fail(QStringLiteral("temporary directory"), work.errorString());
    const QString settingsPath = work.filePath(QStringLiteral("settings.ini"));
    if (!WriteWholeFile(settingsPath, plain, &error))
        return Fail(settingsPath, error);

    // These globals steer the loader. The computer defaults to the local host name, and the
    // service directory to the file's own directory, given a trailing slash.
    g_sCompName = options.computer.isEmpty() ? QHostInfo::localHostName() : options.computer;
    g_sDirPath = options.serviceDir.isEmpty() ? QFileInfo(options.file).absolutePath() : options.serviceDir;
    if (!g_sDirPath.endsWith('/'))
        g_sDirPath += '/';
    // The loader's log goes into the temporary directory, where readLog finds TrkService.log after
    // loading.
    CLogDebug::_setPath(work.path());

    // Declared before loading so the records are freed on every return below, the refusal
    // included.
    ModelRecords records;
    const bool taken = LoadSettingsFromINI(settingsPath);
    const QStringList log = readLog(work.filePath(QStringLiteral("TrkService.log")));

    Say(QStringLiteral("Configuration file: %1 (%2)").arg(options.file, packed ? "packed" : "plain settings"));
    Say(QStringLiteral("This computer: %1; service directory: %2").arg(g_sCompName, g_sDirPath));
    // On refusal only the log lines and the verdict are shown, and the section reports and lint
    // are skipped.
    if (!taken) {
        for (const QString &line : log)
            Say("  log: " + WithGloss(line));
        Say(QStringLiteral("Result: REFUSED: the file has no [System] GUID (or cannot be read as settings)"));
        return kExitFailure;
    }
    Settings in(settingsPath);
    const QStringList sections = in.sections();
    // The configuration GUID and the server and program counts are taken from the last record of
    // g_ConfigList.
    const SConfigDescr *config = g_ConfigList.last();
    Say(QStringLiteral("Configuration GUID: %1; File: %2").arg(config->GUID, in.text("Common", "File")));
    if (!packed)
        Say(QStringLiteral("Note: the repository lists packed files only (trkctl config pack)."));

    Tally tally;
    reportGroupsAndNodes();
    reportServers(in, sections, config->SrvNum, &tally);
    reportPrograms(in, sections, config->ProgNum, &tally);
    // Start programs are looked for on this computer's disk only.
    const bool here = g_sCompName.compare(QHostInfo::localHostName(), Qt::CaseInsensitive) == 0;
    // LintSettings gets false when the option is off or another computer is named, and then skips
    // the executable checks.
    const LintResult lint = LintSettings(settingsPath, g_sCompName, options.startPrograms && here);
    tally.errors += lint.errors;
    tally.warnings += lint.warnings;

    Say(QStringLiteral("Service log lines of the loader (%1):").arg(log.size()));
    for (const QString &line : log)
        Say("  " + WithGloss(line));
    // The summary is filled even when errors were found; only the exit status tells them apart.
    if (summary)
        *summary = CheckSummary{config->GUID, tally.serverNames, tally.programNames};
    Say(QStringLiteral("Result: %1: this computer runs %2 server(s) and %3 program(s); %4 error(s), %5 warning(s)")
            .arg(tally.errors ? "ERRORS" : "OK")
            .arg(tally.serversHere)
            .arg(tally.programsHere)
            .arg(tally.errors)
            .arg(tally.warnings));
    // Warnings alone still give kExitOk.
    return tally.errors ? kExitFailure : kExitOk;
}

}  // namespace trkctl
