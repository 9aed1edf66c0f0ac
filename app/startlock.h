#pragma once

#include <QtContainerFwd>

class QString;

// Holds a start of the program between its single-instance probe and the moment
// its single-instance server listens, so that two starts at the same moment
// cannot both find no server and both run: the later one waits, then finds the
// earlier one's server and hands over.
namespace StartLock {

// Waits at most timeoutMs for an earlier start to listen; false when it did not
// (the start then goes on without the lock, as it would have without one).
// When it has to wait it says so. Without a folder of the user's own for the
// lock and the socket it says that the start goes on without the
// single-instance check, and returns false at once.
bool acquire(int timeoutMs);

// Lets the next start probe; a no-op when the lock is not held.
void release();

// Says a line about the start at once on stderr, and keeps it for the log.
void say(const QString &line);

// The lines said so far, once; empty when there were none.
QStringList takeLines();

} // namespace StartLock
