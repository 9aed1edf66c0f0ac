#include "numericfilter.h"

QString normalizeNumericText(const QString &text)
{
    QString result;
    result.reserve(text.size());
    bool separatorSeen = false;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u >= u'0' && u <= u'9') {
            result.append(c);
        } else if (u >= 0x80) {
            // Other scripts' digits are kept; each half of a surrogate pair is
            // a lone code unit with no digit category and so is dropped.
            if (c.category() == QChar::Number_DecimalDigit)
                result.append(c);
        } else if (u == u'+' || u == u'-') {
            if (result.isEmpty())
                result.append(c);
        } else if (u == u',' || u == u'.') {
            if (!separatorSeen)
                result.append(QLatin1Char('.'));
            separatorSeen = true;
        }
    }
    return result;
}
