// The control commands of a Monitor session and its parameter subscription.
// The server and program commands run their handler on a thread of their
// own and are answered 0 at once; the disconnection is answered with its
// outcome.

#include <QString>
#include <QStringList>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "RVXServer/CommandThreadLimit.h"
#include "RVXServer/RVXLimits.h"
#include "RVXServer/RVXServer.h"
#include "core/ControlOutcomes.h"
#include "core/CoreRecordFields.h"
#include "core/LogDebug.h"
#include "core/LogOrigin.h"
#include "monitor/ServiceSession.h"
#include "supervision/ThreadRegistry.h"
#include "udp/ControlCommands.h"
#include "udp/NodeData.h"

namespace {

enum { kSubParamArray = 0 };

// Control command threads running in all sessions together; each session
// and each peer address have their own, smaller, share as well.
constexpr int kMaxControlThreads = 32;
constexpr int kMaxControlThreadsPerPeer = 16;
// Tag of the control command threads in the thread registry, which joins
// them when the service stops.
const char kControlThreadTag = 0;

const char kTooManyCommands[] = "ERROR: слишком много выполняемых команд управления. Повторите попытку позже.";
const char kNoThread[] = "ERROR: не удалось запустить поток команды";
const char kNoMemory[] = "ERROR: ошибка выделения памяти";
const char kDisconnectFailed[] = "Ошибка отключения пользователя";
const char kSubParamTooLarge[] = "ERROR: SUB_PARAM: блок подписки слишком велик";
const char kSubParamTotal[] = "ERROR: SUB_PARAM: превышен общий объём подписок; подписка не изменена";
const char kGuessing[] = "ERROR: слишком много неверных паролей. Повторите попытку позже.";

const std::shared_ptr<CommandThreadLimit> &allControlThreads()
{
    // Never destroyed: a command thread may end after the service's statics.
    static auto *limit = new std::shared_ptr<CommandThreadLimit>(std::make_shared<CommandThreadLimit>(kMaxControlThreads));
    return *limit;
}

PeerCommandLimits &peerControlThreads()
{
    static auto *limits = new PeerCommandLimits(kMaxControlThreadsPerPeer);
    return *limits;
}

std::string peerAddress(uint32_t socket)
{
    char address[128] = {0};
    GetPeerHostAddr(socket, address, sizeof address);
    address[sizeof address - 1] = '\0';
    return address;
}

// The text of _Data up to its first NUL, never past its length.
QByteArray dataText(const RVXSrvDat *dat)
{
    const void *bytes = nullptr;
    uint32_t length = 0;
    if (!dat->rec || RVRGetTextRef(kPacketData, dat->rec, &bytes, &length) != 0 || !bytes)
        return QByteArray();
    const auto *text = static_cast<const char *>(bytes);
    return QByteArray(text, int(strnlen(text, length)));
}

// The slots a command thread holds until it ends.
struct ControlSlots {
    CommandThreadLimit::Slot session;
    CommandThreadLimit::Slot peer;
    CommandThreadLimit::Slot all;
};

}  // namespace

struct ServiceSession::ControlRow {
    const char *name;               // the protocol's name, for the control outcomes
    bool disconnect;                // the disconnection, run here
    ControlCommand command;
    int parts;
    const char *emptyText;
    const char *countText;          // %1: the count
};

void ServiceSession::DoControl(RVXSrvDat *dat, const ControlRow &row)
{
    const QByteArray data = dataText(dat);
    // The target is the GUID part: the last of a disconnection, the third of
    // the others.
    const int targetPart = row.disconnect ? 3 : 2;
    auto record = [&](const QStringList &parts, ControlVerdict verdict) {
        const std::string target = parts.size() > targetPart ? parts.at(targetPart).toStdString() : std::string();
        return control_outcomes::Record(peerAddress(Socket()), row.name, target, verdict);
    };
    if (data.isEmpty()) {
        CLogDebug() << row.emptyText;
        record({}, ControlVerdict::BadRequest);
        SendError(dat, -2, row.emptyText);
        return;
    }
    const QStringList parts = QString::fromUtf8(data).split(QLatin1Char('|'));
    if (parts.size() != row.parts) {
        const QByteArray text = QString::fromUtf8(row.countText).arg(parts.size()).toUtf8();
        CLogDebug() << QString::fromUtf8(text);
        record(parts, ControlVerdict::BadRequest);
        SendError(dat, -2, text.constData());
        return;
    }

    if (row.disconnect) {
        if (SrvDISCONNECT_USER_COMMAND(parts, Socket())) {
            record(parts, ControlVerdict::Done);
            SendError(dat, 0, nullptr);
        } else {
            CLogDebug() << kDisconnectFailed;
            record(parts, ControlVerdict::Failed);
            SendError(dat, -1, kDisconnectFailed);
        }
        return;
    }

    // The command is checked here, up to its password: one that may not run
    // never holds a slot, so wrong passwords cannot crowd out an operator.
    QString target;
    ControlCheck check;
    ControlVerdict refusal = ControlVerdict::Failed;
    try {
        SNodeData request;
        request.args = parts;
        request.peer = Socket();
        request.reserved = 0;
        check = CheckControlCommand(row.command, request, &target, &refusal);
    } catch (const std::bad_alloc &e) {
        CLogDebug() << QString("ERROR: ошибка выделения памяти:") << e.what();
        record(parts, ControlVerdict::Failed);
        SendError(dat, -1, kNoMemory);
        return;
    }
    if (check == ControlCheck::Guessing) {
        // The guard writes one summary line per peer and interval.
        record(parts, refusal);
        SendError(dat, -2, kGuessing);
        return;
    }
    if (check == ControlCheck::Dropped) {
        // As for any command: answered at once, the outcome is in the log.
        record(parts, refusal);
        SendError(dat, 0, nullptr);
        return;
    }

    auto held = std::make_shared<ControlSlots>();
    held->session = CommandThreadLimit::TryAcquire(CommandThreads());
    if (held->session)
        held->peer = CommandThreadLimit::TryAcquire(peerControlThreads().ForPeer(peerAddress(Socket())));
    if (held->peer)
        held->all = CommandThreadLimit::TryAcquire(allControlThreads());
    if (!held->session || !held->peer || !held->all) {
        CLogDebug() << kTooManyCommands << SessInfo().c_str();
        record(parts, ControlVerdict::Busy);
        SendError(dat, -2, kTooManyCommands);
        return;
    }
    // Listed before the work begins, so that its verdict always finds it.
    const uint64_t controlId = record(parts, ControlVerdict::Accepted);
    const ControlCommand command = row.command;
    const std::string origin = LogOriginName();
    const bool started =
        ThreadRegistry::instance().start(&kControlThreadTag, [target, held, command, origin, controlId]() {
            // The command's lines count against the peer that sent it.
            const LogOriginScope from(origin);
            control_outcomes::Settle(controlId, RunControlCommand(command, target));
        held->session.Release();
        held->peer.Release();
        held->all.Release();
    });
    if (!started) {
        // The lambda never ran: the slots go with it.
        CLogDebug() << kNoThread << SessInfo().c_str();
        control_outcomes::Settle(controlId, ControlVerdict::Failed);
        SendError(dat, -1, kNoThread);
        return;
    }
    SendError(dat, 0, nullptr);
}

void ServiceSession::DoStartServer(RVXSrvDat *dat)
{
    static const ControlRow row{"START_SERVER", false, ControlCommand::StartServer, 3, "ERROR: RVX_NAME_START_SERVER incorrect arg",
                                "ERROR: RVX_NAME_START_SERVER incorrect arg: %1"};
    DoControl(dat, row);
}

void ServiceSession::DoStopServer(RVXSrvDat *dat)
{
    static const ControlRow row{"STOP_SERVER", false, ControlCommand::StopServer, 3, "ERROR: MAX_STOP_START_THREAD incorrect arg",
                                "ERROR: MAX_STOP_START_THREAD incorrect arg: %1"};
    DoControl(dat, row);
}

void ServiceSession::DoRestartServer(RVXSrvDat *dat)
{
    static const ControlRow row{"RESTART_SERVER", false, ControlCommand::RestartServer, 3, "ERROR: MAX_STOP_START_THREAD incorrect arg",
                                "ERROR: RVX_NAME_RESTART_SERVER incorrect arg: %1"};
    DoControl(dat, row);
}

void ServiceSession::DoStartProg(RVXSrvDat *dat)
{
    static const ControlRow row{"START_SRVPROG", false, ControlCommand::StartProgram, 3, "ERROR: RVX_NAME_START_PROG incorrect arg",
                                "ERROR: RVX_NAME_START_PROG incorrect arg: %1"};
    DoControl(dat, row);
}

void ServiceSession::DoStopProg(RVXSrvDat *dat)
{
    static const ControlRow row{"STOP_SRVPROG", false, ControlCommand::StopProgram, 3, "ERROR: RVX_NAME_STOP_PROG incorrect arg",
                                "ERROR: RVX_NAME_STOP_PROG incorrect arg: %1"};
    DoControl(dat, row);
}

void ServiceSession::DoRestartProg(RVXSrvDat *dat)
{
    static const ControlRow row{"RESTART_SRVPROG", false, ControlCommand::RestartProgram, 3, "ERROR: RVX_NAME_RESTART_PROG incorrect arg",
                                "ERROR: RVX_NAME_RESTART_PROG incorrect arg: %1"};
    DoControl(dat, row);
}

void ServiceSession::DoDisconnectUser(RVXSrvDat *dat)
{
    static const ControlRow row{"DISCONNECT_USER", true, ControlCommand::StartServer, 4, "ERROR: RVX_NAME_DISCONNECT_USER incorrect arg",
                                "ERROR: RVX_NAME_DISCONNECT_USER incorrect arg: %1"};
    DoControl(dat, row);
}

void ServiceSession::RefuseSubParam(RVXSrvDat *dat, uint32_t bytes)
{
    char text[160];
    std::snprintf(text, sizeof text, "%s (%u байт, предел %u)", kSubParamTooLarge, unsigned(bytes),
                  unsigned(rvx::kMaxParamSubscriptionBytes));
    CLogDebug() << text << SessInfo().c_str();
    SendError(dat, -2, text);
}

void ServiceSession::DoSubParam(RVXSrvDat *dat)
{
    void *unpacked = nullptr;
    try {
        const void *bytes = nullptr;
        uint32_t length = 0;
        if (!dat->rec || RVRGetTextRef(kSubParamArray, dat->rec, &bytes, &length) != 0 || !bytes)
            length = 0;
        const void *block = bytes;
        if (length > 0 && RVXDataIsCompress(bytes, length) == 1) {
            // The size first: a small packed block may stand for a huge one.
            uint32_t announced = 0;
            if (LZOPDecompress_(bytes, nullptr, &announced, length) == 0 &&
                announced > rvx::kMaxParamSubscriptionBytes) {
                RefuseSubParam(dat, announced);
                return;
            }
            uint32_t unpackedLength = 0;
            if (RVXDataDeCompress(bytes, length, &unpacked, &unpackedLength) != 0 || !unpacked) {
                // A block that does not unpack is refused; the old subscription stays.
                CLogDebug() << "ERROR: SUB_PARAM: блок не распакован" << SessInfo().c_str();
                SendError(dat, -2, "ERROR: SUB_PARAM: блок не распакован");
                return;
            }
            block = unpacked;
            length = unpackedLength;
        }
        if (length > rvx::kMaxParamSubscriptionBytes) {
            RVMemFree(unpacked);
            unpacked = nullptr;
            RefuseSubParam(dat, length);
            return;
        }
        std::vector<int32_t> ids(length / sizeof(int32_t));
        if (!ids.empty())
            std::memcpy(ids.data(), block, ids.size() * sizeof(int32_t));
        RVMemFree(unpacked);
        unpacked = nullptr;
        if (!Server()->SetParamSubscription(this, std::move(ids))) {
            CLogDebug() << kSubParamTotal << SessInfo().c_str();
            SendError(dat, -1, kSubParamTotal);
            return;
        }
        SendError(dat, 0, nullptr);
    } catch (const std::bad_alloc &) {
        RVMemFree(unpacked);
        CLogDebug() << "Неожиданное исключение: TrkSession::DoSubParam() 2";
        SendError(dat, 2, nullptr);
        throw;
    }
}
