// PASSWORD_CHANGE answers a failed decipher step instead of leaving the
// configurator waiting.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <atomic>
#include <new>

#include "UdpTestClient.h"
#include "core/LogDebug.h"
#include "core/Repository.h"
#include "core/ServiceGlobals.h"
#include "support/TestSupport.h"
#include "udp/CUDPThread.h"
#include "udp/ConfigCommands.h"
#include "udp/NodeData.h"

namespace {

std::atomic<int> g_calls{0};
std::atomic<int> g_throwOnCall{0};

// Fails like an allocation failure inside the library call on the chosen call.
char *throwingDecipher(const char *, int, const char *, const char *, int *plainLength)
{
    if (++g_calls == g_throwOnCall.load())
        throw std::bad_alloc();
    *plainLength = 0;
    return nullptr;
}

struct DecipherFault {
    const char *name;
    bool defaultPassword;   // repository still at the factory default
    int throwOnCall;        // 1: the old password; 2: the stored one
    const char *logLine;
    const char *reply;
};

class PasswordChangeFault : public ::testing::TestWithParam<DecipherFault> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        CLogDebug::_setPath(m_dir.path());
        g_sDirPath = m_dir.path() + "/";
        ASSERT_TRUE(m_client.ok());
        pUdpThread.store(&m_udp);
        SetServiceGUID("run-1");
    }
    void TearDown() override
    {
        SetConfigDecipher(nullptr);
        pUdpThread.store(nullptr);
    }
    QTemporaryDir m_dir;
    trktest::UdpTestClient m_client;
    CUDPThread m_udp;
};

TEST_P(PasswordChangeFault, AnswersTypeTwoAndLogsWhichStep)
{
    const DecipherFault &c = GetParam();
    if (!c.defaultPassword) {
        ASSERT_TRUE(trktest::writeFile(m_dir.path() + "/SrvCfg.ini", "[Common]\nNumConf=0\n"));
        SetRepositoryPassword("ABCDEF", "0123456789");
    } else {
        SetRepositoryPassword(QString(), QString());
    }
    g_calls = 0;
    g_throwOnCall = c.throwOnCall;
    SetConfigDecipher(&throwingDecipher);

    auto *data = new SNodeData;
    data->args = QStringList{"RVXUDP", "PASSWORD_CHANGE", "AA", "BB", "CC", "DD", "EE"};
    data->address = QHostAddress::LocalHost;
    i_ThreadPassChangeConfigCounter.fetch_add(1);
    SrvCONFIG_PASSWORD_CHANGE_T_COMMAND(data);

    QStringList f = trktest::replyFields(m_client.receiveText(5000));
    ASSERT_EQ(f.size(), 5);
    EXPECT_EQ(f[3], QString::fromUtf8("Службой получен запрос на смену пароля."));
    f = trktest::replyFields(m_client.receiveText(5000));
    ASSERT_EQ(f.size(), 5) << "no final reply";
    EXPECT_EQ(f[3], QString::fromUtf8(c.reply));
    EXPECT_EQ(f[4], "2");
    EXPECT_EQ(trktest::countText(m_dir.path() + "/TrkService.log", QString::fromUtf8(c.logLine)), 1);
    EXPECT_EQ(i_ThreadPassChangeConfigCounter.load(), 0);
    EXPECT_EQ(g_calls.load(), c.throwOnCall);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, PasswordChangeFault,
    ::testing::Values(DecipherFault{"OldPassword", true, 1, "Исключение при дешифровке пароля (old)",
                                    "Исключение при дешифровке пароля (old)."},
                      DecipherFault{"OldPasswordNotDefault", false, 1, "Исключение при дешифровке пароля (old)",
                                    "Исключение при дешифровке пароля (old)."},
                      DecipherFault{"StoredPassword", false, 2, "Исключение при дешифровке пароля (new)",
                                    "Исключение при дешифровке пароля (new)."}),
    [](const ::testing::TestParamInfo<DecipherFault> &i) { return std::string(i.param.name); });

}  // namespace
