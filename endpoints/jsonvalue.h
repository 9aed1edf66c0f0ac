#pragma once

#include <QByteArray>
#include <QString>

class QDateTime;

// The small JSON document that carries one value: {"value":…,"seq":…,"ts":"…"}.
// The value stands as a JSON number when the text converts to a number as a
// whole and is written the way JSON spells numbers; any other text becomes a
// JSON string. seq is written as an unsigned 32-bit number; ts is the time in
// UTC, ISO 8601 to the second with Z. The result is UTF-8.
QByteArray jsonValueDocument(const QString &value, quint64 seq, const QDateTime &ts);

// The same with a time stamp that is already text (empty before a first value).
QByteArray jsonValueDocument(const QString &value, quint64 seq, const QString &ts);

// The value member alone: the text itself or the text as a JSON string.
QString jsonValueMember(const QString &value);
