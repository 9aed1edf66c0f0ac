#include "numericconversion.h"

#include <cmath>
#include <limits>

qint64 roundHalfAwayFromZero(double x)
{
    // llround leaves such values unspecified: x86 yields the most negative
    // value, other targets saturate.
    constexpr double twoTo63 = 0x1p63;
    if (!(x > -twoTo63 && x < twoTo63))
        return std::numeric_limits<qint64>::min();
    return std::llround(x);
}

float toSingle(double x)
{
    // Halfway between the largest float and 2^128: from here on the nearest
    // representable single is infinity (the tie goes to the even pattern).
    constexpr double overflowAt = 0x1.ffffffp127;
    if (x >= overflowAt)
        return std::numeric_limits<float>::infinity();
    if (x <= -overflowAt)
        return -std::numeric_limits<float>::infinity();
    return static_cast<float>(x);
}
