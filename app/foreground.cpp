#include "foreground.h"

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace Foreground {

namespace {

const Api *apiForTesting = nullptr;

} // namespace

void setApiForTesting(const Api *api)
{
    apiForTesting = api;
}

void raise(const Api &api, Handle window)
{
    // With no foreground window the thread id is 0, which never matches ours,
    // so the attached path runs.
    const ThreadId foregroundThread = api.windowThread(api.foregroundWindow());
    const ThreadId ownThread = api.currentThread();
    if (foregroundThread == ownThread) {
        api.setForegroundWindow(window);
        return;
    }
    api.attachThreadInput(ownThread, foregroundThread, true);
    api.bringWindowToTop(window);
    api.setForegroundWindow(window);
    api.attachThreadInput(ownThread, foregroundThread, false);
}

#ifdef Q_OS_WIN

namespace {

HWND toHwnd(Handle window)
{
    return reinterpret_cast<HWND>(window);
}

const Api &nativeApi()
{
    static const Api api{
        [] { return reinterpret_cast<Handle>(GetForegroundWindow()); },
        [](Handle window) {
            return static_cast<ThreadId>(GetWindowThreadProcessId(toHwnd(window), nullptr));
        },
        [] { return static_cast<ThreadId>(GetCurrentThreadId()); },
        [](ThreadId from, ThreadId to, bool attach) {
            AttachThreadInput(static_cast<DWORD>(from), static_cast<DWORD>(to), attach ? TRUE : FALSE);
        },
        [](Handle window) { BringWindowToTop(toHwnd(window)); },
        [](Handle window) { SetForegroundWindow(toHwnd(window)); },
    };
    return api;
}

} // namespace

void raiseNative(Handle window)
{
    raise(apiForTesting ? *apiForTesting : nativeApi(), window);
}

#else

void raiseNative(Handle window)
{
    // X11 and Wayland leave focus stealing to the window manager; Qt's
    // activateWindow has already asked for it.
    if (apiForTesting)
        raise(*apiForTesting, window);
}

#endif

} // namespace Foreground
