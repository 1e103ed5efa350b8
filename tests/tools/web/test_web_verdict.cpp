// Whether the service took a control command's password, as its log tells.
#include <gtest/gtest.h>

#include "web/ControlVerdict.h"

using namespace trkweb;

namespace {

// name becomes the test's suffix through the lambda at the end of the instantiation.
struct VerdictCase {
    const char *name;
    const char *log;
    ControlVerdict verdict;
};

class WebControlVerdict : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(WebControlVerdict, FirstWordAfterTheArrivalCounts)
{
    // The GUID is passed in upper case while every log holds it in lower case, so the lookup must
    // ignore case.
    EXPECT_EQ(ReadControlVerdict(QString::fromUtf8(GetParam().log), "6F1F3C1E-0000-4F7E-9D3C-000000000012"),
              GetParam().verdict);
}

// The first verdict line after this command's arrival decides. A refusal logged before the
// arrival, or after another GUID's arrival (ending in 11), leaves Unknown, and an arrival with no
// line after it stays Unknown too. The complex-password case names the GUID after a colon rather
// than in brackets.
INSTANTIATE_TEST_SUITE_P(
    Cases, WebControlVerdict,
    ::testing::Values(
        VerdictCase{"NothingYet", "12:00:00 Служба работает\n", ControlVerdict::Unknown},
        VerdictCase{"ArrivalOnly",
                    "12:00:00 Пришла команда на остановку сервера: [6f1f3c1e-0000-4f7e-9d3c-000000000012] адрес\n",
                    ControlVerdict::Unknown},
        VerdictCase{"Refused",
                    "Пришла команда на остановку сервера: [6f1f3c1e-0000-4f7e-9d3c-000000000012] адрес\n"
                    "Указан не верный пароль\nУказан не верный пароль для остановки сервера: host:21002\n",
                    ControlVerdict::Refused},
        VerdictCase{"GroupPassword",
                    "Пришла команда на перезапуск сервера: [6f1f3c1e-0000-4f7e-9d3c-000000000012] адрес\n"
                    "Введен пароль для группы\n",
                    ControlVerdict::Accepted},
        VerdictCase{"ComplexPassword",
                    "Пришла команда на запуск серверной программы:6f1f3c1e-0000-4f7e-9d3c-000000000012 адрес\n"
                    "Введен пароль для комплекса (без проверки пароля группы)\n",
                    ControlVerdict::Accepted},
        VerdictCase{"NotFound",
                    "Пришла команда на остановку сервера: [6f1f3c1e-0000-4f7e-9d3c-000000000012] адрес\n"
                    "Не найден останавливаемый сервер: 6f1f3c1e-0000-4f7e-9d3c-000000000012\n",
                    ControlVerdict::NotFound},
        // A refusal before our command arrived belongs to someone else's.
        VerdictCase{"RefusalOfAnEarlierCommand",
                    "Указан не верный пароль для остановки сервера: host:21001\n"
                    "Пришла команда на остановку сервера: [6f1f3c1e-0000-4f7e-9d3c-000000000012] адрес\n",
                    ControlVerdict::Unknown},
        VerdictCase{"OtherServersArrival",
                    "Пришла команда на остановку сервера: [6f1f3c1e-0000-4f7e-9d3c-000000000011] адрес\n"
                    "Указан не верный пароль\n",
                    ControlVerdict::Unknown}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
