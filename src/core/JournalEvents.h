#ifndef CORE_JOURNALEVENTS_H
#define CORE_JOURNALEVENTS_H

// The service's notable events, also sent to the system journal when the
// service runs under it (its standard error is a journal stream, as the
// manager says through $JOURNAL_STREAM). Each entry carries a priority and
// fields of our own: TRK_EVENT (below), TRK_SERVER_NAME and TRK_SERVER_GUID
// for a server's or program's event. The file log is written as always; this
// only adds to it. Without a journal every call returns at once.

#include <QString>
#include <string>

enum class JournalEvent {
    ServiceStart,      // "service-start"
    ServiceStop,       // "service-stop"
    ConfigLoaded,      // "config-loaded"
    ConfigInstalled,   // "config-installed"
    ConfigDeleted,     // "config-deleted"
    ChildStarted,      // "started"
    ChildCrashed,      // "crashed"
    ChildBackoff,      // "backoff"
    ChildForcedStop,   // "forced-stop"
    PasswordRefused,   // "password-refused"
    ControlDone,       // "control-done"
};

// The TRK_EVENT value and the syslog priority of an event.
const char *JournalEventName(JournalEvent event);
int JournalEventPriority(JournalEvent event);

// Reads $JOURNAL_STREAM once and compares it with standard error's device and
// inode. Called at start, before any thread; later calls change nothing.
void InitJournal();
bool JournalActive();

// Sends one entry; `name` and `guid` may be empty (then the field is left out).
void NoteJournal(JournalEvent event, const QString &message, const QString &name = QString(),
                 const QString &guid = QString());

// A new journal stream tagged `tag` for a child's standard error, or -1
// without a journal (the child then inherits the service's). Opened in the
// parent: the child of a multi-threaded process may not call the library.
// The caller closes it once the child has it.
int OpenJournalStream(const std::string &tag);

#endif
