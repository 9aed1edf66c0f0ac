#pragma once

#include <QProcess>
#include <QString>

struct xcb_connection_t;

// A bare X server (Xvfb, local socket only) with neither a window manager nor a
// system tray, and the few things a desktop does to a program's window: tell
// whether it is on the screen, ask it to close, and stand in for a tray.
class TestXServer
{
public:
    TestXServer() = default;
    ~TestXServer();
    Q_DISABLE_COPY_MOVE(TestXServer)

    static bool isInstalled();
    bool start();
    // The value for DISPLAY.
    QString display() const { return displayName; }

    // Takes the tray selection of the screen, as a tray does when it comes up;
    // dock requests sent to it are left unanswered.
    bool showTray();
    // Whether a top-level window whose title starts with titlePrefix is mapped.
    bool isViewable(const QString &titlePrefix);
    // Sends the close request that a window manager sends for its close button.
    bool requestClose(const QString &titlePrefix);

    QString error;

private:
    quint32 topLevel(const QString &titlePrefix);
    quint32 atom(const char *name);

    QProcess server;
    QString displayName;
    xcb_connection_t *connection = nullptr;
    quint32 root = 0;
    quint32 trayOwner = 0;
};
