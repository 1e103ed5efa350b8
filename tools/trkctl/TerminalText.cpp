#include "TerminalText.h"

QString VisibleControls(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const ushort u = c.unicode();
        // C0 controls, DEL and the C1 controls (ESC's 8-bit forms among them).
        const bool control = (u < 0x20 && u != '\n' && u != '\t') || u == 0x7f || (u >= 0x80 && u <= 0x9f);
        if (control)
            out += QStringLiteral("\\x%1").arg(u, 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}
