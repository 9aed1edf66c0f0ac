#pragma once

class QString;

// Where the start-up lock and the single-instance socket live: a folder of this
// user's own, so that files another user leaves in the shared temporary folder
// can neither hold up a start nor take the single-instance name.
namespace UserRuntime {

// The runtime folder (XDG_RUNTIME_DIR, as Qt checks it) or, where that is not
// set, "<temporary folder>/MorvProductionTandrel-<uid>", made with mode 0700
// and used only when it is this user's. Empty when neither can be had.
QString folder();

// The single-instance server's full socket path. QLocalServer and QLocalSocket
// take a name with a slash as a path, so both ends must use this. Falls back
// to the bare name (in the temporary folder) when folder() is empty.
QString singleInstanceServer();

// The start-up lock file, beside the socket.
QString startLockPath();

} // namespace UserRuntime
