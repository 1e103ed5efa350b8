#include "monitor/MonitorReply.h"

#include <cstring>

#include "RVXServer/RVXFault.h"
#include "RVXServer/RVXServer.h"
#include "RVXServer/RVXSession.h"
#include "RVXServer/RecordTypes.h"
#include "core/CoreRecordFields.h"

std::string PacketDataText(const RVXSrvDat *dat, bool *present)
{
    if (present)
        *present = false;
    const void *bytes = nullptr;
    uint32_t length = 0;
    if (!dat || !dat->rec || RVRGetTextRef(kPacketData, dat->rec, &bytes, &length) != 0 || !bytes)
        return std::string();
    if (present)
        *present = true;
    const auto *text = static_cast<const char *>(bytes);
    return std::string(text, strnlen(text, length));
}

void SendCommandResult(RVXSession &ses, RVXSrvDat *dat, int32_t code, const char *text, const QByteArray *data)
{
    if (!dat || !dat->ExpectsReply())
        return;
    RVXSrvMsg *msg = ses.Server()->MsgItemNew(RVX_TYPE_RESULT_NO);
    if (RVRSetAsInt32(kResultCode, msg->rec, code) != 0 ||
        (text && RVRSetAsText(kResultText, msg->rec, uint32_t(std::strlen(text)), text) != 0) ||
        (data && !data->isNull() &&
         RVRSetAsText(kResultData, msg->rec, uint32_t(data->size()), data->constData()) != 0)) {
        ses.Server()->MsgItemDel(msg);
        throw RVXFault{RVX_FAULT_NOMEM};
    }
    ses.SendResult(dat, msg);
}
