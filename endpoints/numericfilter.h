#pragma once

#include <QString>

// Keeps what can be part of a decimal number and drops the rest, so that texts
// such as "12,5 °C" or "-1.234,5" become "12.5" and "-1.2345". The caller
// converts the result with QString::toDouble and takes its success flag as
// "the text is numeric".
QString normalizeNumericText(const QString &text);
