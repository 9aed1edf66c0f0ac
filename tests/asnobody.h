#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

// Runs work in a forked copy of this process that has given up root for the
// user nobody, and hands back the bytes work returned: what a normal user
// meets, checked while the tests run as root (as CI runs them). Nothing is
// started anew, so a build folder that nobody may not enter (a clone under
// /root) is no obstacle.
//
// work runs in the child without an event loop and must not use QtTest.
// False, with why set, when the child could not give up root or did not end
// cleanly.
bool runAsNobody(const std::function<QByteArray()> &work, QByteArray *result, QString *why);

// Whether this machine can give this process the user nobody: the process
// runs as root, and nobody's user and group exist in its user namespace. Root
// of a namespace that maps only itself (a rootless container, some build
// sandboxes, `unshare -U -r`) cannot become anyone else. When false, why says
// which of the two is missing.
bool canBecomeNobody(QString *why);
