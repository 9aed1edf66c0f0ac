#pragma once

class QString;

// Every client connection costs a descriptor, and the usual desktop soft limit
// of 1024 is far below what the system allows a process.
namespace FileLimit {

// Raises the soft limit on open files to the hard limit where the platform has
// such limits (elsewhere it does nothing and returns true). Returns false, with
// the reason in *error when given, when the limit could not be read or raised.
bool raiseToHardLimit(QString *error = nullptr);

} // namespace FileLimit
