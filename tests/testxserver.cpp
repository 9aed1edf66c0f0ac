/*
 * Runs a private Xvfb process and acts on it as an xcb client, doing the few things that a desktop
 * would do. start() launches the server, learns its display number from its stdout and opens the
 * one connection that the other requests share, so it has to succeed before a tray, a window state
 * or a close is asked for. Windows are looked up by title on each request, so no window id goes
 * stale between calls. Failures of start(), showTray() and requestClose() leave their reason in
 * error.
 */
#include "testxserver.h"

#include <QDeadlineTimer>
#include <QStandardPaths>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

TestXServer::~TestXServer()
{
    // xcb_connect() returns an object even when it fails, and that object has to be released too.
    // Null means that start() never got as far as connecting.
    if (connection)
        xcb_disconnect(connection);
    if (server.state() != QProcess::NotRunning) {
        server.terminate();
        if (!server.waitForFinished(5000)) {
            server.kill();
            server.waitForFinished(5000);
        }
    }
}

bool TestXServer::isInstalled()
{
    return !QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty();
}

bool TestXServer::start()
{
    // -displayfd picks a free display number and writes it to stdout once the
    // server accepts clients; no TCP listener, so nothing beyond this machine.
    server.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"),
                                          QStringLiteral("tcp"), QStringLiteral("-screen"), QStringLiteral("0"),
                                          QStringLiteral("1024x768x24")});
    if (!server.waitForStarted(10000)) {
        error = QStringLiteral("Xvfb: %1").arg(server.errorString());
        return false;
    }
    QByteArray out;
    const QDeadlineTimer deadline(20000);
    // The number can arrive in pieces: after "9" and then "9\n" the display is 99, and stopping at
    // the first piece would name another display. Only the newline shows that it is complete.
    while (!out.contains('\n')) {
        // One deadline covers all rounds, so slow pieces cannot stretch the wait beyond 20 seconds
        // in total. The wait also fails when the server exits early, and its stderr then tells
        // why.
        if (deadline.hasExpired() || !server.waitForReadyRead(int(deadline.remainingTime()))) {
            error = QStringLiteral("Xvfb gave no display number: %1").arg(QString::fromLocal8Bit(server.readAllStandardError()));
            return false;
        }
        out += server.readAllStandardOutput();
    }
    displayName = QLatin1Char(':') + QString::fromLatin1(out.trimmed());

    int screenNumber = 0;
    connection = xcb_connect(displayName.toLatin1().constData(), &screenNumber);
    if (xcb_connection_has_error(connection)) {
        error = QStringLiteral("cannot connect to %1").arg(displayName);
        return false;
    }
    // The screens form a list that can only be stepped through. With screenNumber 0 the loop does
    // not run and the first screen's root is taken.
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber; ++i)
        xcb_screen_next(&screens);
    root = screens.data->root;
    return true;
}

quint32 TestXServer::atom(const char *name)
{
    // The false creates the atom if no client has used the name yet. The reply is allocated by xcb
    // and freed here, and a failed request gives XCB_ATOM_NONE.
    xcb_intern_atom_reply_t *reply
        = xcb_intern_atom_reply(connection, xcb_intern_atom(connection, false, uint16_t(std::strlen(name)), name), nullptr);
    const quint32 result = reply ? reply->atom : quint32(XCB_ATOM_NONE);
    std::free(reply);
    return result;
}

bool TestXServer::showTray()
{
    // This window is never mapped; it exists only because a selection needs a window as its owner.
    trayOwner = xcb_generate_id(connection);
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, trayOwner, root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    const quint32 selection = atom("_NET_SYSTEM_TRAY_S0");
    xcb_set_selection_owner(connection, trayOwner, selection, XCB_CURRENT_TIME);

    // Announced as a tray announces itself, so that running programs notice it.
    xcb_client_message_event_t manager = {};
    manager.response_type = XCB_CLIENT_MESSAGE;
    manager.format = 32;
    manager.window = root;
    manager.type = atom("MANAGER");
    manager.data.data32[0] = XCB_CURRENT_TIME;
    manager.data.data32[1] = selection;
    manager.data.data32[2] = trayOwner;
    xcb_send_event(connection, false, root, XCB_EVENT_MASK_STRUCTURE_NOTIFY, reinterpret_cast<const char *>(&manager));

    // Waiting for this reply also sends the buffered requests above. The server handles one
    // client's requests in order, so the answer already reflects the attempt to take the
    // selection.
    xcb_get_selection_owner_reply_t *owner
        = xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr);
    const bool owned = owner && owner->owner == trayOwner;
    std::free(owner);
    if (!owned)
        error = QStringLiteral("could not take the tray selection");
    return owned;
}

quint32 TestXServer::topLevel(const QString &titlePrefix)
{
    const quint32 nameAtom = atom("_NET_WM_NAME");
    // Only direct children of the root are listed. That is enough here because no window manager
    // puts the program's windows inside frames of its own.
    xcb_query_tree_reply_t *tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr);
    if (!tree)
        return 0;
    quint32 found = 0;
    const xcb_window_t *children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
        // The length of 1024 counts 32-bit units, so up to 4096 bytes of title are read. The reply
        // is null if the window has vanished since the tree was read.
        xcb_get_property_reply_t *name = xcb_get_property_reply(
            connection, xcb_get_property(connection, false, children[i], nameAtom, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
            nullptr);
        if (name) {
            const QString title = QString::fromUtf8(static_cast<const char *>(xcb_get_property_value(name)),
                                                    xcb_get_property_value_length(name));
            if (title.startsWith(titlePrefix))
                found = children[i];
        }
        std::free(name);
    }
    std::free(tree);
    return found;
}

bool TestXServer::isViewable(const QString &titlePrefix)
{
    const quint32 window = topLevel(titlePrefix);
    if (!window)
        return false;
    xcb_get_window_attributes_reply_t *attributes
        = xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, window), nullptr);
    const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(attributes);
    return viewable;
}

bool TestXServer::requestClose(const QString &titlePrefix)
{
    const quint32 window = topLevel(titlePrefix);
    if (!window) {
        error = QStringLiteral("no window titled %1…").arg(titlePrefix);
        return false;
    }
    // With an empty event mask the server delivers the event to the client that created the
    // window. The program itself then decides what closing means.
    xcb_client_message_event_t close = {};
    close.response_type = XCB_CLIENT_MESSAGE;
    close.format = 32;
    close.window = window;
    close.type = atom("WM_PROTOCOLS");
    close.data.data32[0] = atom("WM_DELETE_WINDOW");
    close.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(connection, false, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&close));
    // Nothing after the event waits for a reply, so without the flush it could stay in the buffer.
    // True means sent, not that the window has closed.
    return xcb_flush(connection) > 0;
}
