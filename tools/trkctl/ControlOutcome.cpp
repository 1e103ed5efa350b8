/*
 * Reads what came of a control command. askData sends one bare "_PACKET" request with the
 * command's name in field 0 and hands back the reply's code and data text. AskRunning sends
 * GET_STATUS, parses the report with ParseStatusRunning and looks the GUID up. AskSupervisor sends
 * the supervisor status command and parses it with ParseSupervisorStatus. ReadVerdict turns a
 * control entry's verdict word into a final flag, a success flag and text for the operator.
 */
#include "ControlOutcome.h"

#include <QStringList>

#include "TrkRvx.h"
#include "core/CoreRecordFields.h"

namespace trkctl {
namespace {

constexpr int kStatusTimeoutMs = 10000;
// Indices into the report split on "~|~"; a report with fewer than kMinSections sections is not
// taken as a status report.
enum { kSectionServers = 1, kSectionPrograms = 6, kMinSections = 8 };

// Returns an empty string when the field cannot be read; the text ends at the first NUL within
// `length`, so padding in a fixed field is dropped.
QString fieldText(const RVRRec *rec, int field)
{
    const void *bytes = nullptr;
    uint32_t length = 0;
    if (RVRGetTextRef(field, rec, &bytes, &length) != 0 || !bytes)
        return QString();
    const auto *text = static_cast<const char *>(bytes);
    return QString::fromUtf8(text, int(qstrnlen(text, length)));
}

}  // namespace

// Example: a program section "abc=1|def=0" gives {ABC: true, DEF: false}. An entry with no '=' or
// starting with '=' fails the whole text, as does a flag other than 0 or 1 before any ':'. An
// empty section is a valid report with nothing running. `running` is cleared only once the section
// count passes, and may be partly filled when a later entry fails.
bool ParseStatusRunning(const QString &status, ControlTarget target, QMap<QString, bool> *running)
{
    const QStringList sections = status.split(QStringLiteral("~|~"));
    if (sections.size() < kMinSections)
        return false;
    const QString &list = sections.at(target == ControlTarget::Server ? kSectionServers : kSectionPrograms);
    running->clear();
    if (list.isEmpty())
        return true;
    for (const QString &entry : list.split(QLatin1Char('|'))) {
        const int eq = entry.indexOf(QLatin1Char('='));
        if (eq <= 0)
            return false;
        const QString flag = entry.mid(eq + 1).section(QLatin1Char(':'), 0, 0);
        if (flag != QLatin1String("0") && flag != QLatin1String("1"))
            return false;
        running->insert(entry.left(eq).toUpper(), flag == QLatin1String("1"));
    }
    return true;
}

namespace {

// Sends `command` without data; false without an answer, else its _Code and
// _Data.
bool askData(RVXCli *cli, const char *command, int32_t *code, QString *data)
{
    RVRRec *rec = nullptr;
    if (RVXCliRequest(cli, "_PACKET", &rec, 0) != 0 || !rec)
        return false;
    // The length excludes the terminating NUL.
    RVRSetAsText(0, rec, uint32_t(qstrlen(command)), command);
    RVRRec *reply = nullptr;
    if (RVXCliCall(cli, rec, &reply, kStatusTimeoutMs) != 0 || !reply)
        return false;
    *code = -1;
    // Preset to -1 so that a reply without a readable _Code counts as a failure to the callers.
    RVRGetAsInt32(kResultCode, reply, code);
    *data = fieldText(reply, kResultData);
    // The reply is freed only after its data has been copied into `data`.
    RVXCliPrmFree(reply);
    return true;
}

}  // namespace

// A lost request, a non-zero code and an unparseable report all give NoReport. The GUID is
// upper-cased to match the keys ParseStatusRunning stores.
StatusAnswer AskRunning(RVXCli *cli, ControlTarget target, const QString &guid, bool *running)
{
    int32_t code = -1;
    QString data;
    QMap<QString, bool> states;
    if (!askData(cli, "GET_STATUS", &code, &data) || code != 0 || !ParseStatusRunning(data, target, &states))
        return StatusAnswer::NoReport;
    const auto it = states.constFind(guid.toUpper());
    if (it == states.constEnd())
        return StatusAnswer::UnknownTarget;
    *running = it.value();
    return StatusAnswer::Known;
}

SupervisorAnswer AskSupervisor(RVXCli *cli, SupervisorStatus *out)
{
    int32_t code = -1;
    QString data;
    if (!askData(cli, kSupervisorStatusCommand, &code, &data))
        return SupervisorAnswer::NoAnswer;
    // A service without the command answers -1 ("... не предусмотрена").
    if (code != 0)
        return SupervisorAnswer::NoCommand;
    QString error;
    // A reply that does not parse is folded into NoAnswer, and the parser's error text is dropped.
    return ParseSupervisorStatus(data.toUtf8(), out, &error) ? SupervisorAnswer::Known : SupervisorAnswer::NoAnswer;
}

VerdictReading ReadVerdict(const QString &verdict, ControlTarget target)
{
    struct Row {
        const char *verdict;
        bool final, ok;
        const char *text;
    };
    static const Row kRows[] = {
        {"accepted", false, false, "accepted"},
        {"done", true, true, "done"},
        {"failed", true, false, "failed"},
        {"wrong-password", true, false, "refused: wrong password"},
        {"unknown-target", true, false, "refused: unknown %1"},
        {"refused-stopping", true, false, "refused: the service is stopping"},
        {"busy", true, false, "refused: busy, no command slot free; try again later"},
        {"bad-request", true, false, "refused: bad request"},
        {"throttled", true, false, "refused: too many wrong passwords, try again later"},
    };
    // Only "accepted" is not final. "%1" becomes "server" or "program", so "unknown-target" for a
    // program reads "refused: unknown program".
    for (const Row &r : kRows)
        if (verdict == QLatin1String(r.verdict))
            return {r.final, r.ok,
                    QString::fromLatin1(r.text)
                        .replace(QLatin1String("%1"),
                                 target == ControlTarget::Server ? QStringLiteral("server") : QStringLiteral("program"))};
    // A verdict of a newer service: an end all the same, never a success.
    return {true, false, QStringLiteral("verdict \"%1\"").arg(verdict)};
}

}  // namespace trkctl
