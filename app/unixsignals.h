#pragma once

// Lets a service manager or a terminal stop the program cleanly: SIGTERM and
// SIGINT end it as "Quit" in the tray menu does, so the window and its
// endpoints are torn down in order and the exit code is 0.
namespace UnixSignals {

// Installs the handlers; call it once, after the application object exists.
// A signal that arrives before the event loop runs is acted on when it starts.
// Returns false (and leaves the default handling) when the handlers cannot be set up.
bool quitOnTermination();

} // namespace UnixSignals
