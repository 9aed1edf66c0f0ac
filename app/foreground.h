#pragma once

#include <QtGlobal>

#include <functional>

// Bringing a native window in front of other applications' windows. Windows
// refuses SetForegroundWindow to a process that does not own the foreground,
// unless its input is briefly attached to the foreground window's thread.
namespace Foreground {

using Handle = quintptr;
using ThreadId = quint32;

// The platform calls the sequence needs, so that it can run against fakes.
struct Api
{
    std::function<Handle()> foregroundWindow;
    std::function<ThreadId(Handle window)> windowThread;
    std::function<ThreadId()> currentThread;
    std::function<void(ThreadId from, ThreadId to, bool attach)> attachThreadInput;
    std::function<void(Handle window)> bringWindowToTop;
    std::function<void(Handle window)> setForegroundWindow;
};

// Runs the sequence on window; the calls' results are not needed.
void raise(const Api &api, Handle window);

// The real calls on Windows; elsewhere there are none and this does nothing.
void raiseNative(Handle window);

// Makes raiseNative run api instead (null restores the platform's own); lets
// tests see each raise on platforms that have no such calls.
void setApiForTesting(const Api *api);

} // namespace Foreground
