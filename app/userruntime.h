#pragma once

#include <QtContainerFwd>
#include <QtGlobal>

class QString;

// Where the start-up lock and the single-instance socket live: a folder of this
// user's own, so that files another user leaves in the shared temporary folder
// can neither hold up a start nor take the single-instance name.
namespace UserRuntime {

// The first of these where the socket's path fits the system's limit: the
// runtime folder (XDG_RUNTIME_DIR, as Qt checks it); where that is not set,
// "<temporary folder>/MorvProductionTandrel-<uid>"; where another user has
// that name, the application's cache folder. The last two are made with mode
// 0700 and used only when they are this user's; the cache folder also only
// when no other user can replace it. Empty when none can be had; *tried then
// lists the folders looked at.
QString folder(QStringList *tried = nullptr);

// The single-instance server's full socket path. QLocalServer and QLocalSocket
// take a name with a slash as a path, so both ends must use this. Empty when
// folder() is: there is no name then that no one else could have taken first.
QString singleInstanceServer();

// The start-up lock file, beside the socket; empty when folder() is.
QString startLockPath();

// Whether the process that serves a connected local socket runs as this user.
// When not, *why says whose it is, or why that cannot be told.
bool servedByThisUser(qintptr socketDescriptor, QString *why);

} // namespace UserRuntime
