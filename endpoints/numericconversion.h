#pragma once

#include <QtGlobal>

// Conversions shared by the endpoints that write binary numbers (Modbus
// registers, S7 data blocks). Both must give the same result on every
// platform, also where the plain C++ conversion is undefined.

// llround with halves away from zero; values it cannot represent (NaN and
// magnitudes of 2^63 or more) give the most negative 64-bit value, whose low
// 32 bits are all zero.
qint64 roundHalfAwayFromZero(double x);

// The nearest single-precision value, overflowing to infinity under round to
// nearest; the plain cast is undefined beyond the single range.
float toSingle(double x);
