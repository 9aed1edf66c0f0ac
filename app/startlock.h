#pragma once

class QString;

// Holds a start of the program between its single-instance probe and the moment
// its single-instance server listens, so that two starts at the same moment
// cannot both find no server and both run: the later one waits, then finds the
// earlier one's server and hands over.
namespace StartLock {

// Waits at most timeoutMs for an earlier start to listen; false when it did not
// (the start then goes on without the lock, as it would have without one).
// When it has to wait it says so at once on stderr, and keeps the line for the log.
bool acquire(int timeoutMs);

// Lets the next start probe; a no-op when the lock is not held.
void release();

// The line about the wait of acquire(), once; an empty text when it did not wait.
QString takeWaitLine();

} // namespace StartLock
