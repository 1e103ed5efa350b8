#include "core/JournalEvents.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <vector>

namespace {

std::atomic<bool> g_aJournal{false};
std::atomic<bool> g_aJournalChecked{false};
// Texts put into one entry are cut here: a client's text in a message never
// makes an entry the journal refuses.
constexpr int kMaxFieldBytes = 4096;

struct EventRow {
    JournalEvent event;
    const char *name;
    int priority;
};

// Crashes are errors and what an operator must look at warnings, so that
// `journalctl -p warning` shows them; the rest is information.
const EventRow kEvents[] = {
    {JournalEvent::ServiceStart, "service-start", LOG_NOTICE},
    {JournalEvent::ServiceStop, "service-stop", LOG_NOTICE},
    {JournalEvent::ConfigLoaded, "config-loaded", LOG_INFO},
    {JournalEvent::ConfigInstalled, "config-installed", LOG_NOTICE},
    {JournalEvent::ConfigDeleted, "config-deleted", LOG_NOTICE},
    {JournalEvent::ChildStarted, "started", LOG_INFO},
    {JournalEvent::ChildCrashed, "crashed", LOG_ERR},
    {JournalEvent::ChildBackoff, "backoff", LOG_WARNING},
    {JournalEvent::ChildForcedStop, "forced-stop", LOG_WARNING},
    {JournalEvent::PasswordRefused, "password-refused", LOG_WARNING},
    {JournalEvent::ControlDone, "control-done", LOG_INFO},
};

const EventRow &row(JournalEvent event)
{
    for (const EventRow &r : kEvents)
        if (r.event == event)
            return r;
    return kEvents[0];
}

std::string field(const char *key, const QString &value)
{
    QByteArray v = value.toUtf8();
    if (v.size() > kMaxFieldBytes)
        v.truncate(kMaxFieldBytes);
    return std::string(key) + "=" + v.toStdString();
}

}  // namespace

const char *JournalEventName(JournalEvent event) { return row(event).name; }

int JournalEventPriority(JournalEvent event) { return row(event).priority; }

void InitJournal()
{
    if (g_aJournalChecked.exchange(true))
        return;
    // "DEVICE:INODE" of the stream the manager connected standard error to;
    // a standard error redirected since (or inherited by a child) differs.
    const char *env = std::getenv("JOURNAL_STREAM");
    if (!env)
        return;
    unsigned long long dev = 0, ino = 0;
    char tail = 0;
    if (std::sscanf(env, "%llu:%llu%c", &dev, &ino, &tail) != 2)
        return;
    struct stat st;
    if (fstat(2, &st) != 0)
        return;
    g_aJournal = static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

bool JournalActive() { return g_aJournal.load(); }

void NoteJournal(JournalEvent event, const QString &message, const QString &name, const QString &guid)
{
    if (!g_aJournal.load())
        return;
    const EventRow &r = row(event);
    std::vector<std::string> fields = {field("MESSAGE", message),
                                       "PRIORITY=" + std::to_string(r.priority),
                                       std::string("TRK_EVENT=") + r.name};
    if (!name.isEmpty())
        fields.push_back(field("TRK_SERVER_NAME", name));
    if (!guid.isEmpty())
        fields.push_back(field("TRK_SERVER_GUID", guid));
    std::vector<iovec> iov;
    for (std::string &f : fields)
        iov.push_back({f.data(), f.size()});
    // A journal that is gone loses the entry; the file log still has the line.
    sd_journal_sendv(iov.data(), int(iov.size()));
}

int OpenJournalStream(const std::string &tag)
{
    if (!g_aJournal.load())
        return -1;
    const int fd = sd_journal_stream_fd(tag.c_str(), LOG_INFO, 0);
    return fd >= 0 ? fd : -1;
}
