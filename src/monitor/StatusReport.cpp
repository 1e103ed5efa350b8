#include "monitor/StatusReport.h"

#include <QStorageInfo>
#include <QStringList>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "RVXServer/RVXServer.h"
#include "RVXServer/RVXSession.h"
#include "core/ConfigModel.h"
#include "core/ServiceGlobals.h"
#include "monitor/LocalTime.h"
#include "monitor/MonitorReply.h"
#include "supervision/SystemMetrics.h"

namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
constexpr char kLastSection[] = "no-ne";
constexpr char kGetStatusCommand[] = "GET_STATUS";

QByteArray VolumeEntry(const VolumeSample &v)
{
    char sizes[96];
    std::snprintf(sizes, sizeof sizes, "]=%2.2f#%2.2f", double(v.totalBytes) / kGiB, double(v.availableBytes) / kGiB);
    return v.root.toUtf8() + " [" + v.name.toUtf8() + "\\" + v.fsType.toUtf8() + QByteArray(sizes);
}

// A restart held back after repeated crashes has a runner but no process.
bool HasProcess(SupervisedChild *c)
{
    std::lock_guard<std::mutex> hold(c->runnerMutex);
    return c->runner != nullptr && c->backoffUntilMs.load() == 0;
}

}  // namespace

QByteArray MachineSection(const MachineSample &sample)
{
    // Before the first metrics sample the total is 0: no percentage yet.
    const int64_t percent = sample.totalMiB > 0 ? sample.usedMiB * 100 / sample.totalMiB : 0;
    char head[128];
    std::snprintf(head, sizeof head, "%" PRId64 "|%" PRId64 "|%" PRId64 "|%" PRId64 "|",
                  sample.cpu < 0 ? int64_t(0) : sample.cpu, percent, sample.totalMiB * 1024,
                  (sample.totalMiB - sample.usedMiB) * 1024);
    QByteArray text(head);
    bool first = true;
    for (const VolumeSample &v : sample.volumes) {
        const QByteArray entry = VolumeEntry(v);
        const int needed = entry.size() + (first ? 0 : 1);
        if (text.size() + needed > kMachineSectionLimit)
            continue;
        if (!first)
            text += '|';
        text += entry;
        first = false;
    }
    return text;
}

namespace {

std::vector<VolumeSample> ReadVolumes()
{
    std::vector<VolumeSample> volumes;
    for (const QStorageInfo &info : QStorageInfo::mountedVolumes()) {
        if (!info.isValid() || !info.isReady())
            continue;
        volumes.push_back({info.rootPath(), info.name(), QString::fromUtf8(info.fileSystemType()), info.bytesTotal(),
                           info.bytesAvailable()});
    }
    return volumes;
}

// Reading the mount table and every volume's sizes costs 100-200 us, many
// times the rest of a status request: the volumes are read again only when
// their last reading is older than the CPU and memory figures' own period.
constexpr auto kVolumeSampleAge = std::chrono::seconds(1);

struct VolumeCache {
    std::mutex mutex;   // guards the fields below
    std::vector<VolumeSample> volumes;
    std::chrono::steady_clock::time_point taken;
    bool valid = false;
};

std::vector<VolumeSample> RecentVolumes()
{
    static VolumeCache *cache = new VolumeCache;   // never destroyed: sessions may ask while the process exits
    std::lock_guard<std::mutex> lock(cache->mutex);
    const auto now = std::chrono::steady_clock::now();
    if (!cache->valid || now - cache->taken >= kVolumeSampleAge) {
        cache->volumes = ReadVolumes();
        cache->taken = now;
        cache->valid = true;
    }
    return cache->volumes;
}

bool SameVolumes(const std::vector<VolumeSample> &a, const std::vector<VolumeSample> &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].root != b[i].root || a[i].name != b[i].name || a[i].fsType != b[i].fsType ||
            a[i].totalBytes != b[i].totalBytes || a[i].availableBytes != b[i].availableBytes)
            return false;
    return true;
}

// The machine section of the figures last formatted: they change once a
// second, requests may come far more often, and formatting the volumes'
// sizes is the dearest part of a status text.
QString MachineText(const MachineSample &sample)
{
    struct Last {
        std::mutex mutex;   // guards the fields below
        bool valid = false;
        MachineSample sample;
        QString text;
    };
    static Last *last = new Last;   // never destroyed, as the volume cache
    std::lock_guard<std::mutex> lock(last->mutex);
    if (!last->valid || last->sample.cpu != sample.cpu || last->sample.usedMiB != sample.usedMiB ||
        last->sample.totalMiB != sample.totalMiB || !SameVolumes(last->sample.volumes, sample.volumes)) {
        last->text = QString::fromUtf8(MachineSection(sample));
        last->sample = sample;
        last->valid = true;
    }
    return last->text;
}

}  // namespace

MachineSample SampleMachine()
{
    MachineSample sample;
    sample.cpu = lCPU.load();
    sample.usedMiB = dAvalMem.load();
    sample.totalMiB = dPhisMem.load();
    sample.volumes = RecentVolumes();
    return sample;
}

bool SrvSTATUS_RVX(QString *text, const RVXServer *server)
{
    if (g_aIsDisconnectByAllMonitors.load() > 0)
        return false;
    const QString machine = MachineText(SampleMachine());

    QStringList servers;
    QStringList programs;
    {
        std::lock_guard<std::recursive_mutex> model(g_ModelMutex);
        for (SSrvDescr *s : g_SrvList) {
            const unsigned status = s->runtimeStatus.exchange(0);
            servers << QStringLiteral("%1=%2:%3")
                           .arg(QString::fromUtf8(s->GUID))
                           .arg(HasProcess(s) ? 1 : 0)
                           .arg(status);
        }
        for (SProgDescr *p : g_ProgList) {
            if (QString::fromLocal8Bit(p->computerName).compare(g_sCompName, Qt::CaseInsensitive) != 0)
                continue;
            programs << QStringLiteral("%1=%2").arg(QString::fromUtf8(p->GUID)).arg(HasProcess(p) ? 1 : 0);
        }
    }
    const int sessions = server ? server->SessionCount() : 0;
    *text = QStringList{ServiceGUID(), servers.join('|'), machine, QString::fromLatin1(LocalTimeText().c_str()), g_sDirPath,
                        QString::number(sessions), programs.join('|'), QString::fromLatin1(kLastSection)}
                .join(QLatin1String(kSectionSep));
    return true;
}

QString ServerStatusTexts()
{
    QString texts;
    std::lock_guard<std::recursive_mutex> model(g_ModelMutex);
    for (SSrvDescr *s : g_SrvList) {
        ReadLocker hold(s->lock);
        if (!s->statusText.isEmpty())
            texts += s->statusText + '#';
    }
    texts.chop(1);
    return texts;
}

void DoGetStatus(RVXSession &ses, RVXSrvDat *dat)
{
    QString text;
    if (!SrvSTATUS_RVX(&text, ses.Server())) {
        SendCommandResult(ses, dat, 0, kGetStatusCommand, nullptr);
        return;
    }
    // The ninth section holds the servers' own status texts and nothing else:
    // clients split it expecting only those. (Held-back restarts are told by
    // the supervisor's status, TRKSVC_STATUS.)
    const QString texts = ServerStatusTexts();
    if (!texts.isEmpty())
        text += QLatin1String(kSectionSep) + texts;
    const QByteArray data = text.toUtf8();
    SendCommandResult(ses, dat, 0, kGetStatusCommand, &data);
}
