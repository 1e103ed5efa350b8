#include "core/SettingsLoader.h"

#include <QFileInfo>
#include <QStringList>
#include <cstdio>
#include <limits>
#include <memory>

#include "core/ConfigModel.h"
#include "core/IniFile.h"
#include "core/LogDebug.h"
#include "core/ServiceGlobals.h"
#include "core/VersionInfo.h"

namespace {

// Reads the keys of one section and fills the fixed text fields of a record,
// refusing (with a log line) what does not fit.
class SectionReader {
public:
    SectionReader(CReadINI &ini, const QString &section) : m_ini(ini), m_section(section) {}

    const QString &section() const { return m_section; }

    QString text(const char *key, const QString &def = QString())
    {
        QString out = def;
        m_ini.GetPrivateProfileString_(m_section, key, def, out);
        return out;
    }
    int integer(const char *key, int def) { return m_ini.GetPrivateProfileInt_(m_section, key, def); }
    double real(const char *key, double def) { return m_ini.GetPrivateProfileDouble(m_section, key, def); }

    // Copies `value` as local 8-bit text into `field`. False, with a log line
    // naming the key and the section, when it does not fit.
    template <size_t N>
    bool fixed(char (&field)[N], const char *key, const QString &value)
    {
        if (CopyToField(field, value.toLocal8Bit()))
            return true;
        refuse(key, static_cast<int>(N) - 1);
        return false;
    }

    void refuse(const char *key, long long limit)
    {
        CLogDebug() << "ERROR: значение не помещается в поле конфигурации. Ключ:" << key << "Секция:"
                    << m_section << "Предел:" << limit;
    }

private:
    CReadINI &m_ini;
    QString m_section;
};

// Numbered sections past the highest one present read as all defaults and
// are skipped, so a count larger than that need not be walked (a huge count
// in a damaged file would otherwise take forever).
int sectionBound(int count, const QStringList &sections, const char *prefix)
{
    const int highest = IniHighestIndex(sections, QString::fromLatin1(prefix));
    return count < highest ? count : highest;
}

struct ConfigHeader {
    SConfigDescr *config;
    QString file;   // Common/File
};

void loadGroups(CReadINI &ini, const QStringList &sections, const SConfigDescr &config)
{
    const int bound = sectionBound(config.GroupNum, sections, "Group_");
    for (int n = 1; n <= bound; ++n) {
        const QString name = QStringLiteral("Group_%1").arg(n);
        SectionReader in(ini, name);
        const QString guid = in.text("GUID");
        QString title;
        ini.GetPrivateProfileString_(QStringLiteral("Groups"), name, QString(), title);
        if (guid.isEmpty() || title.isEmpty())
            continue;
        auto *group = new SGroupDescr;
        group->GUID = guid;
        group->ConfigGUID = config.GUID;
        group->Name = title;
        group->Id = in.integer("Id", 1);
        group->ClearEvntMaxNum = in.integer("ClearEvntMaxNum", 100000);
        group->EvKwitDepth = in.integer("EvKwitDepth", 2);
        group->Param_1 = in.text("Param_1");
        group->Param_2 = in.text("Param_2");
        group->ConfigParam_1 = config.Param_1;
        group->ConfigParam_2 = config.Param_2;
        g_GroupList.append(group);
    }
}

void loadNodes(CReadINI &ini, const QStringList &sections, const SConfigDescr &config)
{
    const int bound = sectionBound(config.ServiceNum, sections, "Service_");
    for (int n = 1; n <= bound; ++n) {
        SectionReader in(ini, QStringLiteral("Service_%1").arg(n));
        const QString guid = in.text("GUID");
        if (guid.isEmpty())
            continue;
        auto *node = new SNodeDescr;
        node->GUID = guid;
        node->ConfigGUID = config.GUID;
        node->OS_Type = in.integer("OS_Type", 1) != 0;
        node->Computer = in.text("Computer");
        node->WarningCPU = in.real("WarningCPU", 60.0);
        node->AlarmCPU = in.real("AlarmCPU", 85.0);
        node->WarningMEM = in.real("WarningMEM", 60.0);
        node->AlarmMEM = in.real("AlarmMEM", 85.0);
        node->WarningHDD = in.real("WarningHDD", 5.0);
        node->AlarmHDD = in.real("AlarmHDD", 0.5);
        g_ServiceList.append(node);
    }
}

void resetRuntime(SSrvDescr &srv)
{
    srv.started = false;
    srv.runtimeStatus = 0;
    srv.spareState = -1;
    srv.stopEvent = 0;
    srv.stopEventName[0] = '\0';
    srv.runner = nullptr;
    srv.linkState = 0;
    srv.startTime = 0.0;
    for (auto &s : srv.stats)
        s = SRuntimeStats{};
    srv.statusText.clear();
    srv.clientLink = nullptr;
    srv.version = SrvVersionInfo{};
}

// One "Server_%1" section; the record is listed only when every check passes.
void loadServer(CReadINI &ini, int n, const ConfigHeader &header)
{
    SectionReader in(ini, QStringLiteral("Server_%1").arg(n));
    const QString groupGuid = in.text("Group");
    const QString guid = in.text("GUID");
    if (guid.isEmpty())
        return;
    if (in.integer("Enabled", 1) == 0) {
        CLogDebug() << "    Сервер:" << guid << "не задействован";
        return;
    }
    const SNodeDescr *node = FindServiceByGUID(in.text("Computer"));
    const SGroupDescr *group = FindGroupByGUID(groupGuid);
    if (!node || !group || node->Computer.compare(g_sCompName, Qt::CaseInsensitive) != 0)
        return;

    auto srv = std::make_unique<SSrvDescr>();
    if (!in.fixed(srv->File, "File", header.file) || !in.fixed(srv->computerName, "Computer", node->Computer))
        return;
    const QString pathProg = in.text("PathProg");
    if (pathProg.isEmpty()) {
        CLogDebug() << "ERROR: отсутствует или пуста секция \"PathProg\" в конфигурационном файле. Сервер:"
                    << in.section();
        return;
    }
    if (!QFileInfo(pathProg).isFile()) {
        CLogDebug() << "ERROR: не верно задан путь с исполняемоиу файлу сервера. \"PathProg\" =" << pathProg;
        return;
    }
    if (!in.fixed(srv->PathProg, "PathProg", pathProg))
        return;

    srv->Name = in.text("Name");
    srv->TestSrv = in.integer("TestSrv", 0) != 0;
    if (!in.fixed(srv->IP_address_1, "IP_address_1", in.text("IP_address_1", QStringLiteral("localhost"))) ||
        !in.fixed(srv->IP_address_2, "IP_address_2", in.text("IP_address_2", QStringLiteral("localhost"))))
        return;
    srv->ServerPort = in.integer("ServerPort", 1312);
    const int id = in.integer("Id", 0);
    if (id < std::numeric_limits<int16_t>::min() || id > std::numeric_limits<int16_t>::max()) {
        in.refuse("Id", std::numeric_limits<int16_t>::max());
        return;
    }
    srv->Id = static_cast<int16_t>(id);
    srv->Autostart = in.integer("Autostart", 0) != 0;
    if (!in.fixed(srv->Directory, "Directory", in.text("Directory")))
        return;
    srv->StartTimeout = in.integer("StartTimeout", 0);
    srv->startCountdown = srv->StartTimeout;
    srv->Login = in.text("Login");
    srv->Pass = in.text("Pass");
    srv->SrvAlarmCPU = in.integer("SrvAlarmCPU", -1);
    srv->SrvAlarmMEM = in.integer("SrvAlarmMEM", -1);

    {
        WriteLocker hold(srv->lock);
        resetRuntime(*srv);
        SectionReader systemSection(ini, QStringLiteral("System"));
        if (!systemSection.fixed(srv->ConfigGUID, "GUID", header.config->GUID) ||
            !in.fixed(srv->GroupGUID, "Group", groupGuid) || !in.fixed(srv->GUID, "GUID", guid))
            return;
        const QByteArray dir = g_sDirPath.toLocal8Bit();
        const int length = std::snprintf(srv->startCommand, sizeof srv->startCommand, "%s %i %s/%s", srv->PathProg,
                                         static_cast<int>(srv->Id), dir.constData(), srv->File);
        if (length < 0 || length >= static_cast<int>(sizeof srv->startCommand)) {
            srv->startCommand[0] = '\0';
            in.refuse("PathProg", static_cast<long long>(sizeof srv->startCommand) - 1);
            return;
        }
        GetSrvVersionInfo(srv.get());
    }
    g_SrvList.append(srv.release());
}

// One "Program_%1" section; listed whatever computer it runs on, when its
// node is known.
void loadProgram(CReadINI &ini, int n)
{
    SectionReader in(ini, QStringLiteral("Program_%1").arg(n));
    const QString guid = in.text("GUID");
    const QString pathProg = in.text("PathProg");
    if (guid.isEmpty() || pathProg.isEmpty())
        return;
    const SNodeDescr *node = FindServiceByGUID(in.text("Computer"));
    if (!node)
        return;
    if (n > std::numeric_limits<int16_t>::max()) {
        in.refuse("Program", std::numeric_limits<int16_t>::max());
        return;
    }
    auto prog = std::make_unique<SProgDescr>();
    prog->Index = static_cast<int16_t>(n);
    if (!in.fixed(prog->ConfigGUID, "System", in.text("System")) ||
        !in.fixed(prog->GroupGUID, "Group", in.text("Group")) || !in.fixed(prog->GUID, "GUID", guid) ||
        !in.fixed(prog->PathProg, "PathProg", pathProg) ||
        !in.fixed(prog->Directory, "Directory", in.text("Directory")) ||
        !in.fixed(prog->Parameters, "Parameters", in.text("Parameters")) ||
        !in.fixed(prog->computerName, "Computer", node->Computer))
        return;
    prog->stopRequested = in.integer("Autostart", 0) == 0;
    prog->startRequest = false;
    prog->StartTimeout = in.integer("StartTimeout", 0);
    prog->startCountdown = prog->StartTimeout;
    prog->Name = in.text("Name");
    prog->Login = in.text("Login");
    prog->Pass = in.text("Pass");
    prog->AlarmCPU = in.integer("AlarmCPU", -1);
    prog->AlarmMEM = in.integer("AlarmMEM", -1);
    g_ProgList.append(prog.release());
}

}  // namespace

bool LoadSettingsFromINI(const QString &path)
{
    bool taken = false;
    try {
        // Walkers of the lists see a file's records all at once or not at all.
        std::lock_guard<std::recursive_mutex> guard(g_ModelMutex);
        CReadINI ini(path);
        const QString common = QStringLiteral("Common");
        const QString systemSection = QStringLiteral("System");

        auto config = std::make_unique<SConfigDescr>();
        config->ServiceNum = ini.GetPrivateProfileInt_(common, "ServiceNum", 0);
        ini.GetPrivateProfileString_(systemSection, "GUID", QString(), config->GUID);
        config->GroupNum = ini.GetPrivateProfileInt_(systemSection, "GroupNum", 0);
        config->SrvNum = ini.GetPrivateProfileInt_(systemSection, "SrvNum", 0);
        config->ProgNum = ini.GetPrivateProfileInt_(systemSection, "ProgNum", 0);
        ini.GetPrivateProfileString_(systemSection, "Param_1", QString(), config->Param_1);
        ini.GetPrivateProfileString_(systemSection, "Param_2", QString(), config->Param_2);
        if (config->GUID.isEmpty())
            return false;

        ConfigHeader header{config.get(), QString()};
        ini.GetPrivateProfileString_(common, "File", QString(), header.file);
        g_ConfigList.append(config.release());
        taken = true;

        const QStringList sections = ini.sections();
        loadGroups(ini, sections, *header.config);
        loadNodes(ini, sections, *header.config);
        const int servers = sectionBound(header.config->SrvNum, sections, "Server_");
        for (int n = 1; n <= servers; ++n)
            loadServer(ini, n, header);
        const int programs = sectionBound(header.config->ProgNum, sections, "Program_");
        for (int n = 1; n <= programs; ++n)
            loadProgram(ini, n);
    } catch (...) {
        CLogDebug() << "Неожиданное исключение: LoadSettingsFromINI().";
    }
    return taken;
}
