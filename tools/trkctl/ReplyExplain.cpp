#include "ReplyExplain.h"

#include "udp/CfgMessageType.h"

namespace trkctl {
namespace {

struct Hint {
    const char *fragment;   // part of the service's text (UTF-8), any letter case
    const char *advice;
};

// Most specific first: the first fragment found gives the advice.
const Hint kHints[] = {
    {"Пароль по умолчанию не верный",
     "the repository still has its factory password: leave out --old-key and --old-password"},
    {"Не изменен пароль по умолчанию",
     "the repository still has the factory password: set one first (trkctl repo passwd HOST --key KEY.pem "
     "--password NEW)"},
    {"Не удалось расшифровать", "wrong key or password: use the key the password was set with"},
    {"не верный пароль", "wrong key or password"},
    {"обязательное поле: \"File\"",
     "the settings need [Common] File=NAME with a plain file name and [System] GUID (see trkctl config check)"},
    {"в процессе остановки", "the service is stopping: try again once it runs"},
    {"не найден", "see trkctl repo status HOST for the files the service lists"},
    {"Не найдено хранилище", "the service directory has no SrvCfg.ini"},
    {"Не верный формат", "the request was malformed: is trkctl of the same version as the service?"},
};

}  // namespace

QString ReplyTypeWord(int type)
{
    switch (type) {
    case CFG_MSG_NOTICE: return QStringLiteral("received");
    case CFG_MSG_SUCCESS: return QStringLiteral("done");
    case CFG_MSG_ERROR: return QStringLiteral("error");
    case CFG_MSG_FAILED: return QStringLiteral("failed");
    case CFG_MSG_REFUSED: return QStringLiteral("refused");
    default: return QStringLiteral("reply type %1").arg(type);
    }
}

QString ExplainReply(int type, const QString &text)
{
    QString line = QStringLiteral("[%1] %2").arg(type).arg(text);
    if (type == CFG_MSG_NOTICE || type == CFG_MSG_SUCCESS)
        return line;
    line += QStringLiteral(" \u2014 ") + ReplyTypeWord(type);
    for (const Hint &h : kHints) {
        if (text.contains(QString::fromUtf8(h.fragment), Qt::CaseInsensitive))
            return line + QStringLiteral(": ") + QString::fromUtf8(h.advice);
    }
    return line;
}

}  // namespace trkctl
