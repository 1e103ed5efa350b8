#ifndef CORE_CONFIGMODEL_H
#define CORE_CONFIGMODEL_H

// The configuration model: what the loaded settings files describe, as five
// kinds of descriptor records held in five global lists. Records are made on
// the heap by the settings loader and owned by their list.
//
// Locks, always taken in this order:
//   g_ModelMutex   the structure of the five lists (append, remove, walk
//                  while a restart may change them);
//   runnerMutex    a record's child runner and stop-event name;
//   lock           a server's client link and status text (NonRecursiveRWLock);
//   statsMutex     a record's runtime statistics.
// Configuration fields are written only while a record is being built, before
// it is listed, and are read-only afterwards.

#include <QList>
#include <QString>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/Swmrg.h"
#include "TrkRvx.h"

class Process;   // supervision/Process.h: one supervised child

// Sizes of the fixed text fields (bytes, terminating zero included).
namespace model {
constexpr int kGuidSize = 256;
constexpr int kPathSize = 256;
constexpr int kSrvFileSize = 32;
constexpr int kStartCommandSize = 512;
constexpr int kSrvComputerNameSize = 32;
constexpr int kAddressSize = 32;
constexpr int kStopEventNameSize = 128;
constexpr int kProgComputerNameSize = 64;
constexpr int kVersionTextSize = 32;
constexpr int kStatsBlockSize = 496;
}  // namespace model

// One loaded settings file.
struct SConfigDescr {
    QString GUID;
    int ServiceNum = 0;
    int GroupNum = 0;
    int SrvNum = 0;
    int ProgNum = 0;
    QString Param_1;
    QString Param_2;
};

// A server group (its passwords serve the password check).
struct SGroupDescr {
    QString GUID;
    QString ConfigGUID;
    bool Marked = false;
    QString Name;
    int Id = 1;
    int ClearEvntMaxNum = 100000;
    int EvKwitDepth = 2;
    QString Param_1;
    QString Param_2;
    QString ConfigParam_1;   // the configuration's Param_1
    QString ConfigParam_2;   // the configuration's Param_2
};

// A computer of the complex.
struct SNodeDescr {
    QString GUID;
    QString ConfigGUID;
    bool Marked = false;
    QString Computer;
    bool OS_Type = true;
    double AlarmCPU = 85.0;
    double WarningCPU = 60.0;
    double WarningMEM = 60.0;
    double AlarmMEM = 85.0;
    double WarningHDD = 5.0;
    double AlarmHDD = 0.5;
};

// A runtime statistics block: a ring of samples with its write position and
// the number of samples taken.
struct SRuntimeStats {
    static constexpr int kSamples = model::kStatsBlockSize / static_cast<int>(sizeof(double));
    double samples[kSamples] = {};
    uint16_t position = 0;
    uint32_t count = 0;
};
static_assert(sizeof(SRuntimeStats::samples) == model::kStatsBlockSize, "statistics block size");

// What is known of a server's executable. Filled by GetSrvVersionInfo while
// the loader builds the record; read-only afterwards.
struct SrvVersionInfo {
    // The executable and its three companion modules, in that order.
    static constexpr int kTexts = 4;
    char versionText[kTexts][model::kVersionTextSize] = {};   // "-.-.-.-" when unknown
    char buildDate[model::kVersionTextSize] = {};   // mtime, "dd.MM.yyyy hh:mm:ss"; empty when unknown
    int64_t fileSize = 0;                           // bytes; -1 when the file could not be read
};

// What a server and a server program have alike as a supervised child: its
// phase, its runner, its stop event and its runtime statistics. The phase is
// a supervision/ChildLifecycle.h ChildPhase, changed only there.
struct SupervisedChild {
    SupervisedChild() = default;
    SupervisedChild(const SupervisedChild &) = delete;
    SupervisedChild &operator=(const SupervisedChild &) = delete;

    std::atomic<int> spareState{-1};          // atomic, written under runnerMutex: the phase, -1 = idle
    std::atomic<int> stopEvent{0};            // atomic: stop-event handle, 0 = none
    std::atomic<int64_t> runSinceMs{0};       // atomic: monotonic ms the running child was committed
    std::atomic<int> crashStreak{0};          // atomic: crashes in a row, each after a short run
    std::atomic<int64_t> backoffUntilMs{0};   // atomic: monotonic ms of the delayed restart, 0 = none
    char stopEventName[model::kStopEventNameSize] = {};   // guarded by runnerMutex; empty = none
    Process *runner = nullptr;                // guarded by runnerMutex; null = no child
    std::mutex runnerMutex;                   // guards runner, stopEventName, phase changes
    SRuntimeStats stats[2];                   // guarded by statsMutex
    std::mutex statsMutex;                    // guards stats
};

// A server of this computer.
struct SSrvDescr : SupervisedChild {
    SSrvDescr() = default;
    SSrvDescr(const SSrvDescr &) = delete;
    SSrvDescr &operator=(const SSrvDescr &) = delete;

    // --- configuration (read-only once listed) ---
    bool Valid = true;
    bool TestSrv = false;
    int16_t Id = 0;
    char File[model::kSrvFileSize] = {};
    char ConfigGUID[model::kGuidSize] = {};
    char GroupGUID[model::kGuidSize] = {};
    char GUID[model::kGuidSize] = {};
    char startCommand[model::kStartCommandSize] = {};   // "PathProg Id dir/File"
    char computerName[model::kSrvComputerNameSize] = {};
    char IP_address_1[model::kAddressSize] = "localhost";
    char IP_address_2[model::kAddressSize] = "localhost";
    char PathProg[model::kPathSize] = {};
    char Directory[model::kPathSize] = {};
    int ServerPort = 1312;
    int64_t StartTimeout = 0;
    bool Autostart = false;
    QString Name;   // the section's Name; empty when it has none
    QString Login;
    QString Pass;
    int SrvAlarmCPU = -1;
    int SrvAlarmMEM = -1;

    // --- runtime ---
    std::atomic<int64_t> startCountdown{0};      // atomic: counted down by the start thread
    std::atomic<bool> started{false};            // atomic: start, monitor and stop paths
    std::atomic<uint8_t> runtimeStatus{0};       // atomic: set by the link, read-and-cleared by the status report
    std::atomic<int64_t> linkState{0};           // atomic: link state value
    std::atomic<double> startTime{0.0};          // atomic: UTC seconds of the last start
    QString statusText;                          // guarded by lock: last SERVICE_INFO data text
    std::atomic<RVXCli *> clientLink{nullptr};   // atomic; replaced only under lock (write)
    NonRecursiveRWLock lock;                     // guards clientLink, statusText
    SrvVersionInfo version;                      // written by the loader under lock, then read-only
};

// A server program.
struct SProgDescr : SupervisedChild {
    SProgDescr() = default;
    SProgDescr(const SProgDescr &) = delete;
    SProgDescr &operator=(const SProgDescr &) = delete;

    // --- configuration (read-only once listed) ---
    char ConfigGUID[model::kGuidSize] = {};
    char GroupGUID[model::kGuidSize] = {};
    char GUID[model::kGuidSize] = {};
    char PathProg[model::kPathSize] = {};
    char Directory[model::kPathSize] = {};
    char Parameters[model::kPathSize] = {};
    int64_t StartTimeout = 0;
    int16_t Index = 0;   // the number of its "Program_%1" section
    QString Name;        // the section's Name; empty when it has none
    char computerName[model::kProgComputerNameSize] = {};
    QString Login;
    QString Pass;
    int AlarmCPU = -1;
    int AlarmMEM = -1;

    // --- runtime ---
    std::atomic<int64_t> startCountdown{0};   // atomic: counted down by the start thread
    std::atomic<bool> stopRequested{false};   // atomic: true = must not run
    std::atomic<bool> startRequest{false};    // atomic: start wanted at the next pass
};

// The lists, in file order. Their structure is guarded by g_ModelMutex.
extern QList<SConfigDescr *> g_ConfigList;   // every loaded settings file
extern QList<SGroupDescr *> g_GroupList;     // all groups
extern QList<SNodeDescr *> g_ServiceList;    // all nodes
extern QList<SSrvDescr *> g_SrvList;         // enabled, valid servers of this computer
extern QList<SProgDescr *> g_ProgList;       // programs whose node is known
// Recursive so that a walker may call the look-ups below while it holds it.
extern std::recursive_mutex g_ModelMutex;

// Takes the entries `select` picks out of `list`, in order, under
// g_ModelMutex; the caller owns them afterwards.
template <class T, class Select>
QList<T *> TakeListed(QList<T *> &list, Select select)
{
    QList<T *> taken;
    std::lock_guard<std::recursive_mutex> lock(g_ModelMutex);
    for (int i = 0; i < list.size();) {
        if (select(list.at(i)))
            taken.append(list.takeAt(i));
        else
            ++i;
    }
    return taken;
}

// The first node / group with this GUID (letter case ignored); null when none
// or when `guid` is empty.
SNodeDescr *FindServiceByGUID(const QString &guid);
SGroupDescr *FindGroupByGUID(const QString &guid);

// The pieces of `text` between occurrences of `delimiter`, in order, the text
// after the last one included. An empty delimiter gives the whole text.
std::vector<std::string> split(const std::string &text, const std::string &delimiter);

// Copies `text` with its terminating zero into a fixed field of `size` bytes.
// False, the field untouched, when it does not fit.
bool CopyToField(char *field, size_t size, const QByteArray &text);
template <size_t N>
bool CopyToField(char (&field)[N], const QByteArray &text)
{
    return CopyToField(field, N, text);
}

#endif
