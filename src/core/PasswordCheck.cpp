/*
 * Decides whether an enciphered password matches the complex's stored password or else the target
 * group's, by deciphering each text with the library's RSADecrypt and comparing the plain texts
 * case-insensitively. Plain owns one deciphered buffer and frees it with RVMemFree when it leaves
 * scope. An exception at either level ends the whole check as a refusal, without trying the next
 * level.
 */
#include "core/PasswordCheck.h"

#include <QByteArray>

#include "TrkRvx.h"
#include "core/ConfigModel.h"
#include "core/LogDebug.h"

namespace {

// A plain text the library deciphered, freed with RVMemFree.
class Plain {
public:
    Plain(const QString &cipher, const QString &keyPart, const QString &key)
    {
        const QByteArray c = cipher.toLocal8Bit();
        const QByteArray kp = keyPart.toLocal8Bit();
        const QByteArray k = key.toLocal8Bit();
        // Nothing stored, nothing to decipher: that level fails.
        if (c.isEmpty())
            return;
        // When `c` is empty this is skipped, m_text stays null and ok() is false.
        m_text = RSADecrypt(c.constData(), c.size(), kp.constData(), k.constData(), &m_length);
    }
    ~Plain() { RVMemFree(m_text); }
    Plain(const Plain &) = delete;
    Plain &operator=(const Plain &) = delete;

    // A null buffer or a zero length both count as a failed deciphering.
    bool ok() const { return m_text && m_length > 0; }
    QString text() const { return QString::fromLocal8Bit(m_text, m_length); }

private:
    char *m_text = nullptr;
    int m_length = 0;
};

// Both deciphered, both not empty, equal without regard to case.
bool samePlain(const QString &entered, const QString &stored, const QString &keyPart, const QString &key)
{
    const Plain a(entered, keyPart, key);
    const Plain b(stored, keyPart, key);
    // ok() is tested first, so two texts that both fail to decipher never compare as equal.
    return a.ok() && b.ok() && a.text().compare(b.text(), Qt::CaseInsensitive) == 0;
}

}  // namespace

bool CheckPassword(const QString &password, const QString &key, const SGroupDescr *group)
{
    // A missing group is refused and logged with the same line as a wrong password.
    if (!group) {
        CLogDebug() << "Указан не верный пароль";
        return false;
    }
    try {
        if (samePlain(password, group->ConfigParam_1, group->ConfigParam_2, key)) {
            CLogDebug() << "Введен пароль для комплекса (без проверки пароля группы)";
            return true;
        }
    } catch (...) {
        CLogDebug() << "Исключение при дешифровке пароля SrvSTART_SRV_T_COMMAND() (комплекс)";
        return false;
    }
    try {
        if (samePlain(password, group->Param_1, group->Param_2, key)) {
            CLogDebug() << "Введен пароль для группы";
            return true;
        }
    } catch (...) {
        CLogDebug() << "Исключение при дешифровке пароля SrvSTART_SRV_T_COMMAND() (группа)";
        return false;
    }
    CLogDebug() << "Указан не верный пароль";
    return false;
}
