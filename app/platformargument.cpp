#include "platformargument.h"

#include <cstring>

bool PlatformArgument::given(int argc, const char *const *argv)
{
    bool named = false;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (!arg || arg[0] != '-')
            continue;
        // Qt reads "--x" as "-x".
        if (arg[1] == '-')
            ++arg;
        // Qt's other platform options take the next argument as their value,
        // so a "-platform" there is a value and not an option.
        const bool takesValue = std::strcmp(arg, "-platformpluginpath") == 0
            || std::strcmp(arg, "-platformtheme") == 0;
        if (std::strcmp(arg, "-platform") == 0) {
            if (++i < argc)
                named = argv[i] && argv[i][0] != '\0';
        } else if (takesValue) {
            ++i;
        }
    }
    return named;
}
