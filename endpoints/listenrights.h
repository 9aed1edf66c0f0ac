#pragma once

#include <QtGlobal>

class QString;

// On Linux only root, or a program given the CAP_NET_BIND_SERVICE capability,
// may listen on a port below the first unprivileged one (1024 unless the
// system says otherwise). A failed listen there reads as "The address is
// protected", which tells a user little; the hint says what to do instead.
namespace ListenRights {

// The hint for a failed listen on port, given the system's first unprivileged
// port and whether this process may bind any port anyway; empty when the
// failure cannot have been for lack of rights. program is the path to name in
// the setcap command.
QString hint(quint16 port, quint16 firstUnprivilegedPort, bool mayBindAnyPort, const QString &program);

// The same for this process on this system (Linux only; empty elsewhere).
QString hintForThisProcess(quint16 port);

// A failed-listen log line with the hint appended when it applies; the line
// itself stays as it was.
QString withHint(const QString &line, quint16 port);

} // namespace ListenRights
