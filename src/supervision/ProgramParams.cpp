#include "core/LogDebug.h"
#include "supervision/ServerPrograms.h"

bool GetParamFromName(const QString &text, const QString &name, QString &value)
{
    try {
        if (name.isEmpty())
            return false;
        for (int at = text.indexOf(name); at >= 0; at = text.indexOf(name, at + 1)) {
            const int eq = at + name.size();
            if (eq >= text.size() || text.at(eq) != QChar('='))
                continue;
            int end = eq + 1;
            while (end < text.size() && text.at(end) != QChar('\r') && text.at(end) != QChar('\n'))
                ++end;
            value = text.mid(eq + 1, end - eq - 1);
            return true;
        }
        return false;
    } catch (...) {
        CLogDebug() << "Неожиданное исключение: GetParamFromName().";
        return false;
    }
}
