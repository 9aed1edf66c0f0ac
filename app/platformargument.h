#pragma once

// Qt's own "-platform <name>" (or "--platform <name>") argument, which every Qt
// program accepts and which wins over QT_QPA_PLATFORM.
namespace PlatformArgument {

// True when the arguments name a platform the way Qt reads them: the value is
// the next argument (there is no "-platform=<name>" form), the last one given
// counts, and an empty name names none.
bool given(int argc, const char *const *argv);

} // namespace PlatformArgument
