#include "jsonvalue.h"

#include <QDateTime>
#include <QRegularExpression>

namespace {

bool isJsonBlank(QChar c)
{
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r';
}

// QString::toDouble also takes "inf", "nan", "+5", "007", "1." and ".5", and
// blanks JSON does not know; none of these may stand bare in a JSON document.
bool isJsonNumber(const QString &text)
{
    static const QRegularExpression number(
        QStringLiteral("\\A-?(?:0|[1-9][0-9]*)(?:\\.[0-9]+)?(?:[eE][+-]?[0-9]+)?\\z"));
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isJsonBlank(text.at(begin)))
        ++begin;
    while (end > begin && isJsonBlank(text.at(end - 1)))
        --end;
    return number.match(QStringView(text).mid(begin, end - begin)).hasMatch();
}

QString jsonString(const QString &text)
{
    QString out;
    out.reserve(text.size() + 2);
    out += u'"';
    for (const QChar c : text) {
        switch (c.unicode()) {
        case u'"': out += QLatin1String("\\\""); break;
        // A lone backslash would escape the next character, and a raw control
        // character is not allowed inside a JSON string.
        case u'\\': out += QLatin1String("\\\\"); break;
        case u'\b': out += QLatin1String("\\b"); break;
        case u'\f': out += QLatin1String("\\f"); break;
        case u'\n': out += QLatin1String("\\n"); break;
        case u'\r': out += QLatin1String("\\r"); break;
        case u'\t': out += QLatin1String("\\t"); break;
        default:
            if (c.unicode() < 0x20)
                out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
            else
                out += c;
        }
    }
    out += u'"';
    return out;
}

} // namespace

QString jsonValueMember(const QString &value)
{
    bool ok = false;
    value.toDouble(&ok);
    return ok && isJsonNumber(value) ? value : jsonString(value);
}

QByteArray jsonValueDocument(const QString &value, quint64 seq, const QString &ts)
{
    // One pass: text put in for one placeholder is never read as another.
    return QStringLiteral("{\"value\":%1,\"seq\":%2,\"ts\":\"%3\"}")
        .arg(jsonValueMember(value), QString::number(quint32(seq)), ts)
        .toUtf8();
}

QByteArray jsonValueDocument(const QString &value, quint64 seq, const QDateTime &ts)
{
    return jsonValueDocument(value, seq, ts.toUTC().toString(Qt::ISODate));
}
