// Removing configurations from the supervised set: their programs and
// servers are stopped, their threads joined, then every descriptor freed.

#include <mutex>

#include "core/ConfigModel.h"
#include "core/LogDebug.h"
#include "core/ServiceGlobals.h"
#include "supervision/Process.h"
#include "supervision/ServerControl.h"
#include "supervision/ServerLifecycle.h"
#include "supervision/ServerPrograms.h"

namespace {

// Ends both start threads for the time of a removal, so that no start works
// on a descriptor being freed; with `resume` those that ran go on afterwards.
class StartThreadsPause {
public:
    explicit StartThreadsPause(bool resume)
        : m_resume(resume), m_servers(StopServerStartThread()), m_programs(StopProgStartThread())
    {
    }
    ~StartThreadsPause()
    {
        if (!m_resume || g_aIsStoping.load())
            return;
        if (m_servers)
            ResumeServerStartThread();
        if (m_programs)
            ResumeProgStartThread();
    }
    StartThreadsPause(const StartThreadsPause &) = delete;
    StartThreadsPause &operator=(const StartThreadsPause &) = delete;

private:
    const bool m_resume;
    const bool m_servers;
    const bool m_programs;
};

bool sameGuid(const QString &a, const QString &b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

bool hasRunner(SSrvDescr *s)
{
    std::lock_guard<std::mutex> lock(s->runnerMutex);
    return s->runner != nullptr;
}

// Stops a server taken out of the list like a stop command does, without
// the command's pauses, and frees it once its monitor and link threads ended.
void dropServer(SSrvDescr *s)
{
    const QString name = ServerDisplayName(s);
    try {
        if (hasRunner(s))
            CLogDebug() << "Начинаем остановку сервера " + name;
        s->started = false;
        srvctl::stopServer(s, lifecycle::StopStyle::Shutdown);
    } catch (...) {
        CLogDebug() << "Неожиданное исключение: UninitDedicatedService().";
    }
    // The link thread sees that its server left the list and ends.
    if (!JoinServerThreads(s, srvctl::kThreadJoinMs)) {
        CLogDebug() << "Сервер " + name + ": поток сервера не завершился, описатель не освобождён.";
        return;
    }
    {
        WriteLocker lock(s->lock);   // nobody may still be reading it
    }
    delete s;
}

template <class T, class Select>
void freeEntries(QList<T *> &list, Select select)
{
    for (int i = 0; i < list.size();) {
        if (select(list.at(i)))
            delete list.takeAt(i);
        else
            ++i;
    }
}

}  // namespace

void UninitDedicatedService(const QString &configGuid)
{
    StartThreadsPause pause(true);
    FreeProcSrv(configGuid);
    // Every server of the configuration, running or not, so that a repeated
    // install never lists one twice.
    for (SSrvDescr *s : TakeListed(g_SrvList, [&](const SSrvDescr *s) {
             return sameGuid(QString::fromLocal8Bit(s->ConfigGUID), configGuid);
         }))
        dropServer(s);
    std::lock_guard<std::recursive_mutex> lock(g_ModelMutex);
    freeEntries(g_ConfigList, [&](const SConfigDescr *c) { return sameGuid(c->GUID, configGuid); });
    freeEntries(g_GroupList, [&](const SGroupDescr *g) { return sameGuid(g->ConfigGUID, configGuid); });
    freeEntries(g_ServiceList, [&](const SNodeDescr *n) { return sameGuid(n->ConfigGUID, configGuid); });
}

void UninitAllDedicatedService()
{
    // A new run follows and starts its own threads.
    StartThreadsPause pause(false);
    FreeAllProcSrv();
    for (SSrvDescr *s : TakeListed(g_SrvList, [](const SSrvDescr *) { return true; }))
        dropServer(s);
    std::lock_guard<std::recursive_mutex> lock(g_ModelMutex);
    freeEntries(g_ConfigList, [](const SConfigDescr *) { return true; });
    freeEntries(g_GroupList, [](const SGroupDescr *) { return true; });
    freeEntries(g_ServiceList, [](const SNodeDescr *) { return true; });
}
