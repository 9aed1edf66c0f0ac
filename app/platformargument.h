#pragma once

// Qt's own "-platform <name>" (or "--platform <name>") argument, which every Qt
// program accepts and which wins over QT_QPA_PLATFORM.
namespace PlatformArgument {

// True when the arguments name a platform the way Qt reads them: the value is
// the next argument (there is no "-platform=<name>" form), the last one given
// counts, and an empty name names none. Qt's other options that it reads along
// with it take the next argument too, so a "-platform" there is a value; which
// of them count depends on the platform so far, and so on QT_QPA_PLATFORM,
// WAYLAND_DISPLAY and XDG_SESSION_TYPE as well.
bool given(int argc, const char *const *argv);

} // namespace PlatformArgument
