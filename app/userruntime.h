#pragma once

#include <QByteArrayList>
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
// 0700, as is any folder missing above the cache folder, whatever the umask,
// and used only when they are this user's; the cache folder also only when no
// other user can replace it. Empty when none can be had; *tried then
// lists the folders looked at.
QString folder(QStringList *tried = nullptr);

// The single-instance server's full socket path. QLocalServer and QLocalSocket
// take a name with a slash as a path, so both ends must use this. Empty when
// folder() is: there is no name then that no one else could have taken first.
QString singleInstanceServer();

// The start-up lock file, beside the socket; empty when folder() is.
QString startLockPath();

// What the user database holds of a group: its name, the users it lists, and
// the users whose primary group it is.
struct GroupEntry
{
    QByteArray name;
    QByteArrayList members;
    QByteArrayList primaryOf;
};

// Whether a group is the user's private group: the user's primary group,
// named after the user, with no other member, listed or primary. Where each
// user has one (umask 002 is the default there), a folder the user owns that
// this group may also write is open to no one else; OpenSSH on Debian accepts
// such a folder on the same terms.
bool isPrivateGroup(const QByteArray &userName, bool primaryGroup, const GroupEntry &group);

// Whether the process that serves a connected local socket runs as this user.
// When not, *why says whose it is, or why that cannot be told.
bool servedByThisUser(qintptr socketDescriptor, QString *why);

} // namespace UserRuntime
