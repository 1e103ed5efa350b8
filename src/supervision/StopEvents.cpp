#include "supervision/StopEvents.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mqueue.h>


namespace {

// "/" + name into a zeroed buffer; false when it does not fit.
bool queueName(const char *name, char (&out)[kStopEventMsgSize])
{
    memset(out, 0, sizeof(out));
    if (!name)
        return false;
    int n = snprintf(out, sizeof(out), "/%s", name);
    return n > 0 && static_cast<size_t>(n) < sizeof(out);
}

}  // namespace

int CreateLinuxEvent(const char *name, bool nonBlocking)
{
    char qname[kStopEventMsgSize];
    if (!queueName(name, qname))
        return 0;   // the caller logs the failed creation
    struct mq_attr attr;
    memset(&attr, 0, sizeof(attr));
    attr.mq_flags = 0;
    attr.mq_maxmsg = kStopEventMaxMsgs;
    attr.mq_msgsize = kStopEventMsgSize;
    int flags = O_RDWR | O_CREAT | (nonBlocking ? O_NONBLOCK : 0);
    mqd_t q = mq_open(qname, flags, static_cast<mode_t>(kStopEventMode), &attr);
    if (q == static_cast<mqd_t>(-1))
        return 0;
    return static_cast<int>(q);
}

bool SetLinuxEvent(int queue, const char *text)
{
    char msg[kStopEventMsgSize];
    memset(msg, 0, sizeof(msg));
    if (text)
        strncpy(msg, text, sizeof(msg) - 1);   // the last byte always stays zero
    return mq_send(static_cast<mqd_t>(queue), msg, sizeof(msg), 0) == 0;
}

bool WaitForEventObject(int queue, const char *text)
{
    char msg[kStopEventMsgSize + 1];
    memset(msg, 0, sizeof(msg));
    ssize_t n = mq_receive(static_cast<mqd_t>(queue), msg, kStopEventMsgSize, nullptr);
    if (n < 0)
        return false;
    msg[kStopEventMsgSize] = 0;
    return text && strcmp(msg, text) == 0;
}

int CloseLinuxEvent(int queue) { return mq_close(static_cast<mqd_t>(queue)); }

void DeleteLinuxEvent(const char *name)
{
    char qname[kStopEventMsgSize];
    if (queueName(name, qname))
        mq_unlink(qname);
}
