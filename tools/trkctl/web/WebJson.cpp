/*
 * Turns the fleet watcher's cards and log chunks into the JSON documents the dashboard's API
 * returns. CardJson always gives the card's identity and freshness fields. When the card has a
 * status, it adds a summary with counts. With detail it also nests each server and program row
 * through rowJson and, for a rich status, the supervisor's own description. Every QString goes
 * through s() to become a std::string.
 */
#include "web/WebJson.h"

namespace trkweb {
namespace {

// QString::toStdString converts to UTF-8, which is what nlohmann::json expects for its string
// values.
std::string s(const QString &q) { return q.toStdString(); }

// Builds one supervised row; server rows (server true) also carry port, status byte and status
// fields, which program rows leave out.
nlohmann::json rowJson(const SupervisedRow &r, bool server)
{
    nlohmann::json j = {
        {"guid", s(r.guid)},
        {"name", s(r.name)},
        {"group", s(r.group)},
        {"running", r.running},
    };
    // Fields of the supervisor's status document, only when it gave them.
    if (!r.state.isEmpty())
        j["state"] = s(r.state);
    // A negative number means the field was not reported: pid -1 leaves "pid" out, while a pid of
    // 0 is still written.
    if (r.pid >= 0)
        j["pid"] = r.pid;
    if (!r.started.isEmpty())
        j["started"] = s(r.started);
    if (r.restarts >= 0)
        j["restarts"] = r.restarts;
    if (r.crashStreak >= 0)
        j["crashStreak"] = r.crashStreak;
    // lastEnd and lastEndAt go out together as one object, keyed on lastEnd alone, so an end with
    // no time gives an empty "at".
    if (!r.lastEnd.isEmpty())
        j["lastEnd"] = {{"what", s(r.lastEnd)}, {"at", s(r.lastEndAt)}};
    if (r.nextTryInSeconds >= 0)
        j["nextTryInSeconds"] = r.nextTryInSeconds;
    if (!r.lastStartFailure.isEmpty())
        j["lastStartFailure"] = s(r.lastStartFailure);
    if (server) {
        j["port"] = r.port;
        j["statusByte"] = r.statusByte;
        nlohmann::json fields = nlohmann::json::array();
        for (const QString &f : r.statusFields)
            fields.push_back(s(f));
        j["statusFields"] = fields;
    }
    return j;
}

}  // namespace

nlohmann::json CardJson(const ComputerCard &card, bool detail)
{
    nlohmann::json j = {
        {"address", s(card.service.address)},
        {"computer", s(card.service.computer)},
        {"run", s(card.service.run)},
        {"version", s(card.service.version)},
        {"answering", card.answering},
        {"late", card.late},
        {"error", s(card.error)},
        {"updatedMs", card.updatedMs},
    };
    // Without a status the client still gets the card, with an explicit null status rather than a
    // missing key.
    if (!card.hasStatus) {
        j["status"] = nullptr;
        return j;
    }
    const ComputerStatus &st = card.status;
    nlohmann::json volumes = nlohmann::json::array();
    for (const Volume &v : st.volumes) {
        volumes.push_back({{"root", s(v.root)}, {"name", s(v.name)}, {"type", s(v.type)},
                           {"totalGiB", v.totalGiB}, {"freeGiB", v.freeGiB}});
    }
    // serversRunning counts rows whose running flag is set; e.g. three servers with two running
    // give serverCount 3 and serversRunning 2.
    int running = 0;
    for (const SupervisedRow &r : st.servers)
        running += r.running ? 1 : 0;
    nlohmann::json status = {
        {"service", s(st.service)},
        {"cpu", st.cpu},
        {"memUsedPercent", st.memUsedPercent},
        {"memTotalKiB", st.memTotalKiB},
        {"memFreeKiB", st.memFreeKiB},
        {"volumes", volumes},
        {"time", s(st.time)},
        {"directory", s(st.directory)},
        {"sessions", st.sessions},
        {"serverCount", st.servers.size()},
        {"serversRunning", running},
        {"programCount", st.programs.size()},
    };
    // Rows are listed only with detail; without it the status holds just their counts.
    if (detail) {
        nlohmann::json servers = nlohmann::json::array(), programs = nlohmann::json::array();
        for (const SupervisedRow &r : st.servers)
            servers.push_back(rowJson(r, true));
        for (const SupervisedRow &r : st.programs)
            programs.push_back(rowJson(r, false));
        status["servers"] = servers;
        status["programs"] = programs;
        status["rich"] = st.rich;
        // "supervisor" appears only for a rich status, and its pid is again omitted when negative.
        if (st.rich) {
            const ServiceInfo &i = st.serviceInfo;
            nlohmann::json service = {{"version", s(i.version)}, {"started", s(i.started)},
                                      {"computer", s(i.computer)}, {"stopping", i.stopping}};
            if (i.pid >= 0)
                service["pid"] = i.pid;
            nlohmann::json configs = nlohmann::json::array();
            for (const QString &c : i.configurations)
                configs.push_back(s(c));
            service["configurations"] = configs;
            status["supervisor"] = service;
        }
    }
    j["status"] = status;
    return j;
}

nlohmann::json LogChunkJson(const LogChunk &chunk)
{
    return {{"reset", chunk.reset}, {"text", s(chunk.text)}, {"position", chunk.position}};
}

}  // namespace trkweb
