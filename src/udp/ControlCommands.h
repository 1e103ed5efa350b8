#ifndef UDP_CONTROLCOMMANDS_H
#define UDP_CONTROLCOMMANDS_H

// The control commands a logged-in Monitor client issues: start, stop and
// restart of a server or a server program, and the disconnection of a user
// of a server. Each is authorised by the complex's or the target group's
// password. The six start/stop/restart handlers are thread bodies that own
// their request; same-kind commands queue on the class-wide mutexes of
// CUDPThread (a server stop and a server restart share one). Outcomes go to
// the service log only: the session has answered its client already.

#include <QString>
#include <QStringList>
#include <cstdint>

#include "core/ControlOutcomes.h"

struct SNodeData;

// Thread bodies; each deletes `data` on every path and settles the command's
// entry among the control outcomes (`data->controlId`). Arguments: enciphered
// password, its key text, the GUID of the server or program.
void SrvSTART_SRV_T_COMMAND(SNodeData *data);
void SrvSTOP_SRV_T_COMMAND(SNodeData *data);
void SrvRESTART_SRV_T_COMMAND(SNodeData *data);
void SrvSTART_SRVPROG_T_COMMAND(SNodeData *data);
void SrvSTOP_SRVPROG_T_COMMAND(SNodeData *data);
void SrvRESTART_SRVPROG_T_COMMAND(SNodeData *data);

// The same six commands for a caller that checks on its own thread and runs
// the work elsewhere (a Monitor session: a command that may not run must
// not take a command slot). The check is the handler's up to the password:
// argument count, the stop flag, the arrival line, the target, its group,
// the password behind the guessing guard; the run takes the kind's mutex.
enum class ControlCommand { StartServer, StopServer, RestartServer, StartProgram, StopProgram, RestartProgram };
enum class ControlCheck {
    Accepted,   // may run; `target` holds the GUID as configured
    Dropped,    // refused and logged as the handler logs it (bad count, stopping, not found, wrong password)
    Guessing,   // not checked: too many wrong passwords from the peer or against the target
};
// `refusal` gets the verdict of a command that may not run, for the control
// outcomes.
ControlCheck CheckControlCommand(ControlCommand which, const SNodeData &data, QString *target, ControlVerdict *refusal);
// The verdict of the work: done, failed, unknown target (it left the
// configuration since its check) or refused while the service stops.
ControlVerdict RunControlCommand(ControlCommand which, const QString &target);

// Synchronous. Arguments: enciphered password, key text, the user's
// connection identifier on the server (base-10), the server's GUID. True
// only when the "DISCONNECT_USER" packet was posted through the server's link;
// false, unchecked, while the guessing guard refuses the peer or the server.
bool SrvDISCONNECT_USER_COMMAND(const QStringList &args, uint32_t peer);

// "0x" and the base-10 identifier `id` in lower-case hex, right-aligned in 8
// characters padded with blanks; as given when it is not a number.
QString FormatUserId(const QString &id);

#endif
