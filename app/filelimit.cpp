/*
 * Lifts the process's soft limit on open descriptors towards its hard limit, through getrlimit and
 * setrlimit on Unix.
 */
#include "filelimit.h"

#include <QString>
#include <QtGlobal>

#ifdef Q_OS_UNIX
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits.h>
#include <sys/resource.h>
#endif

namespace FileLimit {

bool raiseToHardLimit(QString *error)
{
#ifdef Q_OS_UNIX
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    rlim_t wanted = limit.rlim_max;
#ifdef Q_OS_MACOS
    // macOS reports an unlimited hard limit but refuses a soft one above OPEN_MAX.
    wanted = std::min<rlim_t>(wanted, OPEN_MAX);
#endif
    // At or above the target nothing is set, so a higher soft limit is not lowered; 1024 under a
    // hard limit of 4096 goes on and becomes 4096.
    if (limit.rlim_cur >= wanted)
        return true;
    limit.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    return true;
#else
    Q_UNUSED(error);
    return true;
#endif
}

} // namespace FileLimit
