/*
 * Renders a list of computer cards as Prometheus text: RenderMetrics walks the cards and feeds
 * every sample to a Families collector, which keeps each metric's HELP, TYPE and sample lines
 * together in the order the names first appeared, while child adds the rows of servers and
 * programs. Label sets are built with label and join, and every label value passes through
 * EscapeLabel. A computer's figures appear only once it has a status, and most of them only while
 * it answers.
 */
#include "web/Metrics.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

namespace trkweb {
namespace {

// Sizes arrive in KiB and GiB, and the byte metrics are multiplied up by these.
constexpr double kBytesPerKiB = 1024.0;
constexpr double kBytesPerGiB = 1024.0 * 1024.0 * 1024.0;

// Samples gathered per family, so that each family's lines stay together as
// the format requires, whatever order the computers come in.
class Families {
public:
    // The first add of a name fixes its type, its help and its place in the output. Later adds of
    // that name only append a sample line, and their type and help are ignored. A sample is
    // written as name{labels} value, without the braces when labels is empty.
    void add(const char *name, const char *type, const char *help, const std::string &labels, double value)
    {
        Family &f = m_families[name];
        if (f.type.empty()) {
            f.type = type;
            f.help = help;
            m_order.push_back(name);
        }
        f.samples += name;
        if (!labels.empty())
            f.samples += "{" + labels + "}";
        f.samples += ' ' + number(value) + '\n';
    }

    // Families print in m_order, the order of their first add, not in the map's alphabetical
    // order.
    std::string text() const
    {
        std::string out;
        for (const std::string &name : m_order) {
            const Family &f = m_families.at(name);
            out += "# HELP " + name + ' ' + f.help + '\n';
            out += "# TYPE " + name + ' ' + f.type + '\n';
            out += f.samples;
        }
        return out;
    }

private:
    // Whole numbers below 1e15 print with no fraction, so 3.0 gives "3". Other values try 15, 16
    // and then 17 significant digits and keep the first that strtod reads back exactly: 0.1 stops
    // at 15 digits as "0.1". If none matches, the 17-digit text stays in buf.
    static std::string number(double v)
    {
        if (std::isnan(v))
            return "NaN";
        char buf[64];
        if (v == std::floor(v) && std::fabs(v) < 1e15)
            std::snprintf(buf, sizeof buf, "%.0f", v);
        else
            // The shortest text that reads back as the same number.
            for (int precision = 15; precision <= 17; ++precision) {
                std::snprintf(buf, sizeof buf, "%.*g", precision, v);
                if (std::strtod(buf, nullptr) == v)
                    break;
            }
        return buf;
    }

    struct Family {
        std::string type;
        std::string help;
        std::string samples;
    };
    std::map<std::string, Family> m_families;
    std::vector<std::string> m_order;
};

// Gives one name="value" pair, which is never empty even when the value is, so join always keeps
// it.
std::string label(const char *name, const QString &value)
{
    return std::string(name) + "=\"" + EscapeLabel(value) + '"';
}

// Empty parts are skipped, so an empty label string leaves no stray comma: {"a=\"1\"", "",
// "b=\"2\""} gives a="1",b="2".
std::string join(std::initializer_list<std::string> parts)
{
    std::string out;
    for (const std::string &p : parts) {
        if (p.empty())
            continue;
        if (!out.empty())
            out += ',';
        out += p;
    }
    return out;
}

// Every child sample carries the computer's labels plus kind, name, lowercased GUID and group.
// Negative counts and an empty signal are left out rather than written as zero.
void child(Families &f, const std::string &computer, const char *kind, const SupervisedRow &r)
{
    const std::string labels = join({computer, label("kind", QLatin1String(kind)), label("name", r.name),
                                     label("guid", r.guid.toLower()), label("group", r.group)});
    f.add("trk_child_up", "gauge", "1 while the server or program runs", labels, r.running ? 1 : 0);
    // Rows of a service without the supervisor's document know only up or not:
    // nothing else is made up for them.
    if (r.state.isEmpty())
        return;
    f.add("trk_child_backing_off", "gauge", "1 while the next start after a crash is held back", labels,
          r.state == QLatin1String("backoff") ? 1 : 0);
    f.add("trk_child_state", "gauge", "1 for the child's state as the supervisor names it",
          join({labels, label("state", r.state)}), 1);
    if (r.restarts >= 0)
        f.add("trk_child_restarts_total", "counter", "restarts after a crash since the service started", labels,
              double(r.restarts));
    if (r.crashStreak >= 0)
        f.add("trk_child_crash_streak", "gauge", "crashes in a row, each after a short run", labels,
              double(r.crashStreak));
    if (r.lastExitStatus >= 0)
        f.add("trk_child_last_exit_status", "gauge", "exit status of the child's last end that was not asked for",
              labels, r.lastExitStatus);
    if (!r.lastEndSignal.isEmpty())
        f.add("trk_child_last_exit_signal", "gauge", "1 for the signal that ended the child last, unasked",
              join({labels, label("signal", r.lastEndSignal)}), 1);
}

}  // namespace

// Works on the UTF-8 bytes of the value; bytes of multi-byte characters pass through unchanged,
// since none of them equals one of the three escaped characters.
std::string EscapeLabel(const QString &value)
{
    std::string out;
    for (const char c : value.toStdString()) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        default: out += c;
        }
    }
    return out;
}

std::string RenderMetrics(const std::vector<ComputerCard> &cards, qint64 periodMs)
{
    Families f;
    f.add("trk_fleet_computers", "gauge", "computers the dashboard shows", "", double(cards.size()));
    // Left out while periodMs is 0, which the header gives as not known yet.
    if (periodMs > 0)
        f.add("trk_fleet_round_period_seconds", "gauge", "time between the starts of the last two status rounds", "",
              double(periodMs) / 1000.0);
    for (const ComputerCard &c : cards) {
        const std::string computer = join({label("address", c.service.address), label("computer", c.service.computer)});
        f.add("trk_computer_up", "gauge", "1 while the computer's service answers its status requests", computer,
              c.answering ? 1 : 0);
        f.add("trk_computer_late", "gauge", "1 while the computer's answer of the last period is awaited", computer,
              c.late ? 1 : 0);
        // A computer with no status yet gets only its up and late samples.
        if (!c.hasStatus)
            continue;
        f.add("trk_computer_status_timestamp_seconds", "gauge", "when the computer's last status came", computer,
              double(c.updatedMs) / 1000.0);
        if (!c.answering)
            continue;   // no stale figures: its up says it is gone
        const ComputerStatus &s = c.status;
        f.add("trk_computer_cpu_percent", "gauge", "CPU use of the computer", computer, s.cpu);
        f.add("trk_computer_memory_used_percent", "gauge", "memory in use", computer, s.memUsedPercent);
        f.add("trk_computer_memory_total_bytes", "gauge", "memory of the computer", computer,
              double(s.memTotalKiB) * kBytesPerKiB);
        f.add("trk_computer_memory_free_bytes", "gauge", "memory free", computer, double(s.memFreeKiB) * kBytesPerKiB);
        f.add("trk_computer_monitor_sessions", "gauge", "Monitor sessions open with the service", computer,
              s.sessions);
        f.add("trk_computer_supervisor_status", "gauge",
              "1 when the service gives restarts, crashes and back-off of its children", computer, s.rich ? 1 : 0);
        for (const Volume &v : s.volumes) {
            const std::string disk = join({computer, label("root", v.root), label("fstype", v.type)});
            f.add("trk_computer_disk_total_bytes", "gauge", "size of a disk", disk, v.totalGiB * kBytesPerGiB);
            f.add("trk_computer_disk_free_bytes", "gauge", "free space of a disk", disk, v.freeGiB * kBytesPerGiB);
        }
        for (const SupervisedRow &r : s.servers)
            child(f, computer, "server", r);
        for (const SupervisedRow &r : s.programs)
            child(f, computer, "program", r);
    }
    return f.text();
}

}  // namespace trkweb
