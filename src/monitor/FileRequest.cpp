#include "monitor/FileRequest.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QUuid>
#include <limits>
#include <mutex>

#include "RVXServer/RVXSession.h"
#include "core/ConfigModel.h"
#include "core/LogDebug.h"
#include "core/Repository.h"
#include "core/ServiceGlobals.h"
#include "core/ServicePaths.h"
#include "monitor/LogFileList.h"
#include "monitor/MonitorReply.h"

namespace {

constexpr uint32_t kDefaultLimitKiB = 1024;
constexpr char kFileRequestCommand[] = "FILE_REQUEST";

QString VersionList()
{
    QStringList entries;
    std::lock_guard<std::recursive_mutex> model(g_ModelMutex);
    for (const SSrvDescr *s : g_SrvList) {
        QStringList texts;
        for (int i = 0; i < SrvVersionInfo::kTexts; ++i)
            texts << QString::fromLocal8Bit(s->version.versionText[i]);
        entries << QString::fromUtf8(s->GUID) + '=' + texts.join(':');
    }
    return entries.join('|');
}

// The whole file, or false when it cannot be read or is too large.
bool ReadConfigFile(const QString &path, int64_t room, QByteArray *data)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const int64_t size = file.size();
    if (size > kMaxConfigFileBytes || size > room)
        return false;
    *data = file.read(size);
    return data->size() == size;
}

}  // namespace

uint32_t ParseLogDataLimit(const std::string &text, bool present)
{
    if (!present)
        return kDefaultLimitKiB;
    bool ok = false;
    const qlonglong value = QString::fromUtf8(text.c_str()).trimmed().toLongLong(&ok);
    if (!ok || value < 1)
        return kDefaultLimitKiB;
    return value > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : uint32_t(value);
}

bool SrvFILE_REQUEST_RVX(QByteArray *block)
{
    if (g_aIsStoping.load())
        return false;
    if (g_sDirPath.isEmpty()) {
        CLogDebug() << "Ошибка запроса FILE_REQUEST. Путь к серверному ini файлу не найден";
        return false;
    }
    if (GetServerDirPath().isEmpty())
        CLogDebug() << "Warning: GetServerDirPath(). Не возможно получить путь к папке с сервером. szDirPath ="
                    << g_sDirPath;

    const QStringList configs = ConfigList();
    QByteArray out = QStringList{ServiceGUID(), QUuid::createUuid().toString(), LogFileListText(BuildLogFileList()),
                                 VersionList(), QString::number(configs.size())}
                         .join(QLatin1String(kSectionSep))
                         .toUtf8();
    for (const QString &path : configs) {
        QByteArray data;
        if (ReadConfigFile(path, kMaxFileBlockBytes - out.size(), &data)) {
            out += kSectionSep + QByteArray::number(data.size()) + kSectionSep + data;
        } else {
            CLogDebug() << "Невозможно открыть конфигурационный файл:" << path;
            out += kSectionSep + QByteArray("-1") + kSectionSep + QFileInfo(path).fileName().toUtf8() + kSectionSep;
        }
    }
    out += "~|~\r\n";
    *block = out;
    return true;
}

void DoFileRequest(RVXSession &ses, RVXSrvDat *dat, uint32_t *limitKiB)
{
    bool present = false;
    const std::string arg = PacketDataText(dat, &present);
    *limitKiB = ParseLogDataLimit(arg, present);
    QByteArray block;
    if (!SrvFILE_REQUEST_RVX(&block)) {
        SendCommandResult(ses, dat, -2, kFileRequestCommand, nullptr);
        return;
    }
    SendCommandResult(ses, dat, 0, kFileRequestCommand, &block);
}
