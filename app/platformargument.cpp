#include "platformargument.h"

#include <cstdlib>
#include <cstring>

namespace {

// The platform Qt starts from before it reads the arguments: QT_QPA_PLATFORM,
// else Wayland ahead of xcb when a Wayland display or session is announced
// (even an empty one), else xcb, Qt's default on Linux.
const char *platformBeforeArguments()
{
    const char *chosen = std::getenv("QT_QPA_PLATFORM");
    if (chosen && *chosen)
        return chosen;
    const char *session = std::getenv("XDG_SESSION_TYPE");
    if (std::getenv("WAYLAND_DISPLAY") || (session && std::strcmp(session, "wayland") == 0))
        return "wayland";
    return "xcb";
}

// The options Qt reads while it picks the platform, before anything else reads
// the arguments, each with the next argument as its value. X11's spellings
// count only while the platform chosen so far is xcb. Options read later
// (-display, -name, -style, -session, -stylesheet, ...) leave a "-platform"
// after them to be read as the option.
bool takesValue(const char *arg, const char *platform)
{
    const auto is = [arg](const char *option) { return std::strcmp(arg, option) == 0; };
    if (is("-platformpluginpath") || is("-platformtheme") || is("-qwindowgeometry") || is("-qwindowtitle")
        || is("-qwindowicon"))
        return true;
    return std::strncmp(platform, "xcb", 3) == 0 && (is("-geometry") || is("-title") || is("-icon"));
}

} // namespace

bool PlatformArgument::given(int argc, const char *const *argv)
{
    const char *platform = platformBeforeArguments();
    bool named = false;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (!arg || arg[0] != '-')
            continue;
        // Qt reads "--x" as "-x".
        if (arg[1] == '-')
            ++arg;
        if (std::strcmp(arg, "-platform") == 0) {
            if (++i < argc) {
                platform = argv[i] ? argv[i] : "";
                named = platform[0] != '\0';
            }
        } else if (takesValue(arg, platform)) {
            ++i;
        }
    }
    return named;
}
