#ifndef MONITOR_STATUSREPORT_H
#define MONITOR_STATUSREPORT_H

// "GET_STATUS": the state of this computer and of everything the service
// supervises here, in one text (sections joined by "~|~"):
//   1 service identifier, 2 servers "GUID=process:status|...", 3 machine,
//   4 local time, 5 service directory, 6 Monitor sessions, 7 programs of this
//   computer "GUID=process|...", 8 "no-ne", and a ninth section with the
//   servers' own status texts joined by "#" when any server has one.

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <vector>

#include "RVXServer/RVXSrvDat.h"

class RVXServer;
class RVXSession;

// One mounted volume as the machine section shows it.
struct VolumeSample {
    QString root;
    QString name;
    QString fsType;
    int64_t totalBytes = 0;
    int64_t availableBytes = 0;
};

// The figures of the machine section.
struct MachineSample {
    int64_t cpu = 0;           // percent; negative shown as 0
    int64_t usedMiB = 0;       // memory in use
    int64_t totalMiB = 0;      // 0 before the first metrics sample
    std::vector<VolumeSample> volumes;
};

// The machine section never grows past this many bytes; a volume whose
// entry would not fit is left out whole, never cut.
constexpr int kMachineSectionLimit = 2047;

// "cpu|mem%|totalKiB|freeKiB|vol|vol..." within kMachineSectionLimit.
QByteArray MachineSection(const MachineSample &sample);
// The metrics globals and the mounted volumes that are valid and ready, as
// read within the last second.
MachineSample SampleMachine();

// Fills `text` with the eight sections; false (text untouched) while the
// disconnect-all-monitors countdown runs. `server` gives the session count.
// Reading a server's status byte clears it, so each value is shown once.
bool SrvSTATUS_RVX(QString *text, const RVXServer *server);
// The servers' own status texts joined by "#"; empty when none has one.
QString ServerStatusTexts();
// The GET_STATUS handler of a Monitor session.
void DoGetStatus(RVXSession &ses, RVXSrvDat *dat);

#endif
