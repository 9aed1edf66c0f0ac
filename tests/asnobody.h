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
