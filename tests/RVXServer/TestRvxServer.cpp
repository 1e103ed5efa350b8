#include "TestRvxServer.h"

#include "RVXServer/RecordTypes.h"

namespace rvxtest {

void TestRvxSession::DataHandling()
{
    while (std::unique_ptr<RVXSrvDat> dat = TakeIncoming()) {
        {
            std::lock_guard<std::mutex> lock(m_owner->m_mutex);
            m_owner->m_handled.push_back(dat->hdr.Type);
        }
        SendError(dat.get(), dat->hdr.Type, "ok");
    }
}

bool TestRvxSession::Authenticated() const
{
    return !m_owner->anonymous.load();
}

RVXSession *TestRvxServer::NewSession(uint32_t socket)
{
    auto *ses = new TestRvxSession(socket, this);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_last = ses;
    return ses;
}

void TestRvxServer::TypesPrepare()
{
    RVXServer::TypesPrepare();
    for (int i = RVX_CORE_TYPE_COUNT; i < RVX_CORE_TYPE_COUNT + RVX_TRK_TYPE_COUNT; ++i)
        TypesAdd(RvxTypeTable()[i].text);
}

std::vector<int> TestRvxServer::Handled()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_handled;
}

RVXSession *TestRvxServer::LastSession()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_last;
}

}  // namespace rvxtest
