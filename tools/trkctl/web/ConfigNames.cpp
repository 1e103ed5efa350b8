/*
 * Turns a stored configuration into named entries for its servers and programs. unpack expands a
 * compressed block or passes plain text through, and parseIni splits the text into sections of
 * keys. ReadConfigNames then follows the counts in the System section through Group_i, Server_i
 * and Program_i. Each entry gets its name from the executable's file name (plus a server number),
 * its group name through a GUID map, and a port for servers. Data that cannot be expanded, or text
 * with no counts, gives an empty list.
 */
#include "web/ConfigNames.h"

#include <QFileInfo>
#include <QHash>
#include <QString>
#include <memory>

#include "TrkRvx.h"

namespace trkweb {
namespace {

using Section = QHash<QString, QString>;
using Ini = QHash<QString, Section>;

// A settings text as sections of keys. Values lose surrounding quotes; lines
// that are neither a section nor a key are ignored, as the service's reader does.
Ini parseIni(const QString &text)
{
    // Keys before any section header go under the empty section name, and a key that appears twice
    // keeps its last value. Example: the lines "[ Server_1 ]" and "Id = \"2\"" give
    // ini["Server_1"]["Id"] == "2".
    Ini ini;
    QString section;
    for (QString line : text.split(QLatin1Char('\n'))) {
        line = line.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char(';')) || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            section = line.mid(1, line.size() - 2).trimmed();
            continue;
        }
        const int eq = line.indexOf(QLatin1Char('='));
        // Skips a line with no '=' and also one that starts with '=', which would have an empty
        // key.
        if (eq <= 0)
            continue;
        QString value = line.mid(eq + 1).trimmed();
        // The size check keeps a value that is a single quote mark as it is, rather than stripping
        // it to nothing.
        if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"')))
            value = value.mid(1, value.size() - 2);
        ini[section][line.left(eq).trimmed()] = value;
    }
    return ini;
}

struct RvxFree {
    // Buffers handed out by RVXDataDeCompress go back through RVMemFree rather than delete or
    // free.
    void operator()(void *p) const { RVMemFree(p); }
};

QByteArray unpack(const QByteArray &stored)
{
    // Text that is not a compressed block is already plain and is returned unchanged.
    if (!RVXDataIsCompress(stored.constData(), uint32_t(stored.size())))
        return stored;
    void *out = nullptr;
    uint32_t length = 0;
    // A non-zero result is a failure, and the empty array it returns makes ReadConfigNames return
    // no entries.
    if (RVXDataDeCompress(stored.constData(), uint32_t(stored.size()), &out, &length) != 0)
        return {};
    // Ownership is taken before the copy, so the library buffer is released after QByteArray has
    // made its own copy, on every path out.
    std::unique_ptr<void, RvxFree> owned(out);
    return QByteArray(static_cast<const char *>(out), int(length));
}

// "trk-demo-server #2": what tells two servers of one executable apart is their number.
QString serverName(const Section &s)
{
    // Example: PathProg "/opt/trk/trk-demo-server" with Id "2" gives "trk-demo-server #2". With Id
    // "0" or no Id, it gives just "trk-demo-server".
    const QString file = QFileInfo(s.value(QStringLiteral("PathProg"))).fileName();
    const QString id = s.value(QStringLiteral("Id"));
    return id.isEmpty() || id == QLatin1String("0") ? file : QStringLiteral("%1 #%2").arg(file, id);
}

}  // namespace

std::vector<ConfigEntry> ReadConfigNames(const QByteArray &stored)
{
    const QByteArray plain = unpack(stored);
    if (plain.isEmpty())
        return {};
    const Ini ini = parseIni(QString::fromUtf8(plain));
    const Section system = ini.value(QStringLiteral("System"));
    // Group GUID -> name.
    QHash<QString, QString> groups;
    // A missing or non-numeric count reads as 0, so that loop does not run. Group names come from
    // the Groups section, under the same "Group_i" key that names the group's own section.
    const int groupCount = system.value(QStringLiteral("GroupNum")).toInt();
    for (int i = 1; i <= groupCount; ++i) {
        const QString key = QStringLiteral("Group_%1").arg(i);
        const QString guid = ini.value(key).value(QStringLiteral("GUID"));
        if (!guid.isEmpty())
            groups[guid.toLower()] = ini.value(QStringLiteral("Groups")).value(key);
    }
    std::vector<ConfigEntry> out;
    const int servers = system.value(QStringLiteral("SrvNum")).toInt();
    for (int i = 1; i <= servers; ++i) {
        const Section s = ini.value(QStringLiteral("Server_%1").arg(i));
        ConfigEntry e;
        e.guid = s.value(QStringLiteral("GUID"));
        // A server without a GUID cannot be matched to a status row, so it gets no entry.
        if (e.guid.isEmpty())
            continue;
        e.name = serverName(s);
        // A group GUID that no Group_i section defines gives an empty group name.
        e.group = groups.value(s.value(QStringLiteral("Group")).toLower());
        bool ok = false;
        // toInt fails on a missing or non-numeric ServerPort, so both cases take the default.
        e.port = s.value(QStringLiteral("ServerPort")).toInt(&ok);
        if (!ok)
            e.port = 1312;   // the settings default
        out.push_back(e);
    }
    const int programs = system.value(QStringLiteral("ProgNum")).toInt();
    for (int i = 1; i <= programs; ++i) {
        const Section s = ini.value(QStringLiteral("Program_%1").arg(i));
        ConfigEntry e;
        e.guid = s.value(QStringLiteral("GUID"));
        if (e.guid.isEmpty())
            continue;
        // Programs are named by their file name alone and keep the struct's port of 0.
        e.name = QFileInfo(s.value(QStringLiteral("PathProg"))).fileName();
        e.group = groups.value(s.value(QStringLiteral("Group")).toLower());
        out.push_back(e);
    }
    return out;
}

}  // namespace trkweb
