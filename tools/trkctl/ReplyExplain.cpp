/*
 * Turns the service's reply type codes and Russian texts into English for the operator. Two tables
 * map text fragments to English: kHints gives advice on what to do next, and kGlosses says what a
 * text means. find searches both in order, so the first fragment contained in the text wins.
 * ExplainReply combines the type word with a hint or a gloss. EnglishGloss and WithGloss use only
 * the glosses, so they suit any service text, such as a log line.
 */
#include "ReplyExplain.h"

#include "udp/CfgMessageType.h"

namespace trkctl {
namespace {

// One table row: a fragment looked for inside the service text, and the English returned when it
// is found.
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

// What the service's own texts say, in English. Most specific first, as for
// the hints.
const Hint kGlosses[] = {
    {"Службой получен запрос на смену пароля", "the service received the password change"},
    {"Пароль по умолчанию не верный", "the factory-default password given is wrong"},
    {"Ошибка смены пароля. Введен не верный пароль", "password not changed: the old password is wrong"},
    {"Пароль успешно изменен", "password changed"},
    {"Исключение при дешифровке пароля", "the password could not be deciphered"},
    {"Пришел запрос на удаление конфигурации", "the service received the delete request"},
    {"Не найдено хранилище конфигураций", "the service directory has no repository index (SrvCfg.ini)"},
    {"Ошибка удаления конфигурации", "not deleted: the password could not be deciphered"},
    {"успешно удалена", "configuration deleted; the service restarts its configurations"},
    {"Ошибка при удалении файла конфигурации", "the configuration file could not be deleted"},
    {"Удаляемая конфигурация не найдена", "no such configuration in the repository"},
    {"Исключение при удалении конфигурации", "the delete failed inside the service"},
    {"Пришел запрос на получение конфигурации", "the service received the fetch request"},
    {"Не изменен пароль по умолчанию", "the repository still has its factory-default password"},
    {"Конфигурация с таким именем, в хранилище, не найдена", "no configuration of that name in the repository"},
    {"Ошибка открытия файла", "the service cannot open the file"},
    {"Не верный пароль. Проверьте", "wrong key or password"},
    {"Ответ отправляется конфигуратору", "the file is on its way (size in KiB)"},
    {"в процессе остановки", "the service is stopping and takes no configuration"},
    {"Службой получена новая конфигурация", "the service received the configuration"},
    {"Не корректный формат данных", "the upload was malformed"},
    {"Не совпадение кол-ва аргументов", "the request has the wrong number of fields"},
    {"Не удалось расшифровать", "the configuration could not be deciphered: wrong key or password"},
    {"обязательное поле: \"File\"", "the configuration has no [Common] File"},
    {"Ошибка при записи в новый файл конфигурации", "the service could not write the configuration"},
    {"успешно сохранена", "configuration saved; the service restarts it"},
    {"Не верный формат", "malformed request"},
    {"Введен не верный пароль", "wrong password"},
    {"не верный пароль", "wrong password"},
    {"ошибка выполнения SrvGET_LOGDATA", "the service cannot read that log file (trkctl logs HOST SERVER lists them)"},
    {"ошибка выполнения", "the service failed to carry out the request"},
    {"ошибка выделения памяти", "the service has no memory for the request"},
    {"incorrect arg", "the request lacks its argument"},
    {"значение не помещается в поле конфигурации", "the value does not fit its field: the record is left out"},
    {"не задействован", "disabled (Enabled=0): left out"},
    {"отсутствует или пуста секция \"PathProg\"", "no PathProg: the server is left out"},
    {"не верно задан путь", "PathProg names no existing file: the server is left out"},
};

// Scans the table in order with a case-insensitive contains, so row order settles overlaps. "Не
// верный пароль. Проверьте" also contains "не верный пароль" once case is ignored, and it gets
// "wrong key or password" only because its row comes first. Likewise "ошибка выполнения
// SrvGET_LOGDATA" comes before the bare "ошибка выполнения". Returns null when no fragment
// matches.
const char *find(const Hint *table, size_t n, const QString &text)
{
    for (size_t i = 0; i < n; ++i) {
        // Fragments are stored as UTF-8 bytes and converted again on each comparison.
        if (text.contains(QString::fromUtf8(table[i].fragment), Qt::CaseInsensitive))
            return table[i].advice;
    }
    return nullptr;
}

}  // namespace

QString EnglishGloss(const QString &serviceText)
{
    const char *gloss = find(kGlosses, sizeof kGlosses / sizeof kGlosses[0], serviceText);
    // An unknown text gives an empty QString, which the functions below read as "no gloss".
    return gloss ? QString::fromUtf8(gloss) : QString();
}

QString WithGloss(const QString &serviceText)
{
    const QString gloss = EnglishGloss(serviceText);
    // Example: a text containing "успешно сохранена" becomes "<text> (configuration saved; the
    // service restarts it)".
    return gloss.isEmpty() ? serviceText : QStringLiteral("%1 (%2)").arg(serviceText, gloss);
}

QString ReplyTypeWord(int type)
{
    switch (type) {
    case CFG_MSG_NOTICE: return QStringLiteral("received");
    case CFG_MSG_SUCCESS: return QStringLiteral("done");
    case CFG_MSG_ERROR: return QStringLiteral("error");
    case CFG_MSG_FAILED: return QStringLiteral("failed");
    case CFG_MSG_REFUSED: return QStringLiteral("refused");
    // An unknown code still yields words; for example, 9 gives "reply type 9".
    default: return QStringLiteral("reply type %1").arg(type);
    }
}

QString ExplainReply(int type, const QString &text)
{
    // The service text is kept unchanged after the numeric type code.
    QString line = QStringLiteral("[%1] %2").arg(type).arg(text);
    const QString gloss = EnglishGloss(text);
    // Notices and successes get no type word and no advice, only the gloss, if there is one, after
    // an em dash.
    if (type == CFG_MSG_NOTICE || type == CFG_MSG_SUCCESS)
        return gloss.isEmpty() ? line : line + QStringLiteral(" \u2014 ") + gloss;
    line += QStringLiteral(" \u2014 ") + ReplyTypeWord(type);
    // For every other type a hint beats the gloss. A refused reply containing "Не удалось
    // расшифровать" ends in "— refused: wrong key or password: use the key the password was set
    // with".
    if (const char *advice = find(kHints, sizeof kHints / sizeof kHints[0], text))
        return line + QStringLiteral(": ") + QString::fromUtf8(advice);
    // Without a hint the gloss follows the type word; with neither, the line ends at the type
    // word.
    return gloss.isEmpty() ? line : line + QStringLiteral(": ") + gloss;
}

}  // namespace trkctl
