/*
 * Builds the settings text of one group on one computer and writes it, either packed with its
 * repository index or unpacked. The text holds one server section per port, plus a program section
 * and a demo section for each program. settings fills the Out fields as it goes. Later calls reuse
 * those fields, so writing again keeps every GUID.
 */
#include "support/SupervisedConfig.h"

#include <QUuid>

#include "core/Repository.h"
#include "support/TestSupport.h"

namespace trktest {

namespace {

// A random UUID as Latin-1 text without braces.
QByteArray uuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toLatin1(); }

}  // namespace

QString SupervisedSet::demoLog(int id) const { return dir + QString("/demo_%1.log").arg(id); }

QByteArray SupervisedSet::settings()
{
    if (configGuid.isEmpty())
        configGuid = QString::fromLatin1(uuid());
    // The same GUIDs every time the text is made again.
    if (groupGuid.isEmpty())
        groupGuid = uuid();
    if (nodeGuid.isEmpty())
        nodeGuid = uuid();
    const QByteArray group = groupGuid;
    const QByteArray node = nodeGuid;
    // Old lists are reused only when their sizes still match the inputs. E.g. with two ports and
    // one program, the first call finds empty lists and makes new GUIDs; the second finds 2 and 1
    // and reuses them. Adding a port renews every server GUID, program GUID and event name.
    const bool again = serverGuids.size() == int(serverPorts.size()) && programGuids.size() == programs;
    // These copies are taken before the Out lists are cleared below.
    const QStringList oldServers = serverGuids, oldPrograms = programGuids, oldEvents = programEvents;
    const QByteArray comp = computer.toLocal8Bit();
    const QByteArray demo = demoBinary.toLocal8Bit();
    const QByteArray packed = (dir + "/" + file).toLocal8Bit();
    QByteArray t = "[Common]\nServiceNum=1\nFile=" + file.toLocal8Bit() + "\n";
    t += "[System]\nGUID=" + configGuid.toLatin1() + "\nGroupNum=1\nSrvNum=" +
         QByteArray::number(static_cast<int>(serverPorts.size())) + "\nProgNum=" + QByteArray::number(programs) +
         "\n";
    if (!complexParam1.isEmpty())
        t += "Param_1=" + complexParam1 + "\nParam_2=" + complexParam2 + "\n";
    t += "[Groups]\nGroup_1=Test\n[Group_1]\nGUID=" + group + "\nId=1\n";
    if (!groupParam1.isEmpty())
        t += "Param_1=" + groupParam1 + "\nParam_2=" + groupParam2 + "\n";
    t += "[Service_1]\nGUID=" + node + "\nComputer=" + comp + "\n";
    serverGuids.clear();
    for (size_t i = 0; i < serverPorts.size(); ++i) {
        const int id = static_cast<int>(i) + 1;
        // A non-empty serverGuidsIn entry wins over both reuse and a new GUID.
        const QByteArray guid = i < size_t(serverGuidsIn.size()) && !serverGuidsIn[int(i)].isEmpty()
                                    ? serverGuidsIn[int(i)].toLatin1()
                                    : again ? oldServers.at(int(i)).toLatin1() : uuid();
        serverGuids << QString::fromLatin1(guid);
        const QByteArray name = i < size_t(serverNames.size()) ? "\nName=" + serverNames[int(i)].toUtf8() : QByteArray();
        // A server's Computer key holds the node's GUID, while DemoComputer holds the computer
        // name.
        t += "[Server_" + QByteArray::number(id) + "]\nGUID=" + guid + name + "\nGroup=" + group + "\nComputer=" + node +
             "\nPathProg=" + demo + "\nId=" + QByteArray::number(id) +
             "\nIP_address_1=127.0.0.1\nIP_address_2=\nServerPort=" + QByteArray::number(serverPorts[i]) +
             "\nAutostart=1\nStartTimeout=0\nDemoComputer=" + comp + "\nDemoLog=" + demoLog(id).toLocal8Bit() + "\n";
        if (serverExtra.contains(id))
            t += serverExtra.value(id) + "\n";
    }
    programEvents.clear();
    programGuids.clear();
    for (int i = 0; i < programs; ++i) {
        // Program Ids start at 11 so their demo sections sit past the server Ids 1, 2, ...
        const int id = 11 + i;
        const QByteArray event = again ? oldEvents.at(i).toLatin1() : "TrkTestProg_" + uuid();
        const QByteArray guid = again ? oldPrograms.at(i).toLatin1() : uuid();
        programEvents << QString::fromLatin1(event);
        programGuids << QString::fromLatin1(guid);
        // The program's command line passes its Id, the packed file's path and its stop-event
        // name.
        t += "[Program_" + QByteArray::number(i + 1) + "]\nGUID=" + guid + "\nSystem=" + configGuid.toLatin1() +
             "\nGroup=" + group + "\nComputer=" + node + "\nPathProg=" + demo + "\nParameters=" +
             QByteArray::number(id) + " " + packed + " EVENT_END=" + event + "\nAutostart=1\n";
        // The demo section the program finds by its Id; beyond SrvNum, so
        // the service does not take it for a server.
        t += "[Server_" + QByteArray::number(id) + "]\nId=" + QByteArray::number(id) + "\nGUID=" + guid +
             "\nDemoLog=" + demoLog(id).toLocal8Bit() + "\n";
        // serverExtra is keyed by Id, so the same map also reaches program demo sections.
        if (serverExtra.contains(id))
            t += serverExtra.value(id) + "\n";
    }
    return t;
}

bool SupervisedSet::writeRepository()
{
    QByteArray packed;
    // The packed file is written before the index that names it; if packing or that write fails,
    // no index is written.
    if (!PackConfigureData(settings(), &packed) || !writeFile(dir + "/" + file, packed))
        return false;
    // Any stored password lets the repository load; nothing here checks it.
    return WriteRepositoryIndex(dir + "/SrvCfg.ini", {file}, "0123ABCD", "ABCDEF0123");
}

bool SupervisedSet::rewritePacked()
{
    QByteArray packed;
    return PackConfigureData(settings(), &packed) && writeFile(dir + "/" + file, packed);
}

// Writes the text unpacked under the same file name; the path is empty on failure.
QString SupervisedSet::writePlain()
{
    const QString path = dir + "/" + file;
    return writeFile(path, settings()) ? path : QString();
}

}  // namespace trktest
