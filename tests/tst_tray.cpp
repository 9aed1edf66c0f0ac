// Single instance, tray menu and activation, bringing the window to the front,
// closing to the tray and quitting.
#include "mainwindow.h"

#include "foreground.h"
#include "shelltestenv.h"
#include "startlock.h"
#include "userruntime.h"

#include <QAction>
#include <QCloseEvent>
#include <QFileInfo>
#include <QImage>
#include <QLockFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTimer>

#include <algorithm>
#include <memory>

#include <unistd.h>

namespace {

// What the desktop answers when the window asks whether it has a tray.
bool trayPresent = true;

// One recorded call of the window's showTrayMessage hook. The -1 defaults differ from the values
// closeHidesToTheTray() expects, so a field that was not filled in cannot pass for a real one.
struct Balloon
{
    QString title;
    QString message;
    int icon = -1;
    int msecs = -1;
};

} // namespace

// Qt Test runs initTestCase() once, then init() and cleanup() around each test function and each
// of its data rows, so every row starts with a new hidden window. The tests look at the window
// from outside: raises show up in calls, tray messages in balloons, and connections arrive through
// the real local socket. Tests that need a second process start the built program and leave it to
// cleanup().
class tst_Tray : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void foregroundSequence_data();
    void foregroundSequence();
    void trayIconAndMenu();
    void trayActivation_data();
    void trayActivation();
    void connectionRaisesOnce_data();
    void connectionRaisesOnce();
    void twoQuickConnections();
    void secondProcessShowsTheFirst_data();
    void secondProcessShowsTheFirst();
    void staleSocketDoesNotStopTheNextStart();
    void socketIsPrivateToTheUser();
    void startWaitIsLogged();
    void noFolderOfItsOwnIsLogged();
    void privateGroupRule_data();
    void privateGroupRule();
    void closeHidesToTheTray();
    void closeWithoutTrayEndsTheProgram();
    void windowFollowsTheTray_data();
    void windowFollowsTheTray();
    void quitEndsTheLoop_data();
    void quitEndsTheLoop();

private:
    QAction *menuAction(const QString &text) const;
    int raises() const;
    QString serverPath() const;
    QProcess *startInstance(const QString &configHome);

    // Call reset() before putting a new window here. std::make_unique builds the new object before
    // the assignment destroys the old one, so without the reset two windows would exist at once
    // and both would want the same server name.
    std::unique_ptr<MainWindow> window;
    QList<Balloon> balloons;
    // Filled by the setForegroundWindow recorder alone, as "raise" and the window handle; raises()
    // depends on that format.
    QStringList calls;
    // A member because its address is handed over in initTestCase() and is needed for as long as
    // tests run.
    Foreground::Api recorder;
    // Owned here and deleted in cleanup(). A failed QVERIFY returns from the test at once, so a
    // test could not reliably stop its own processes.
    QList<QProcess *> instances;
};

void tst_Tray::initTestCase()
{
    // Every raise reaches the platform step; here it is recorded instead.
    recorder.foregroundWindow = [] { return Foreground::Handle(0); };
    // Foreground thread 0 and current thread 1 differ, so a raise takes the path with attaching,
    // as in the "no window in front" row of foregroundSequence. Both paths call
    // setForegroundWindow exactly once, so one raise leaves one entry in calls.
    recorder.windowThread = [](Foreground::Handle) { return Foreground::ThreadId(0); };
    recorder.currentThread = [] { return Foreground::ThreadId(1); };
    recorder.attachThreadInput = [](Foreground::ThreadId, Foreground::ThreadId, bool) {};
    recorder.bringWindowToTop = [](Foreground::Handle) {};
    recorder.setForegroundWindow = [this](Foreground::Handle handle) {
        calls << QStringLiteral("raise %1").arg(handle);
    };
    Foreground::setApiForTesting(&recorder);
    // The lambda reads trayPresent at each call, so a test can change the desktop's answer while a
    // window exists. windowFollowsTheTray() does so between start and close.
    MainWindow::setTrayCheckForTesting([] { return trayPresent; });

    // Keep the window's endpoints on loopback and off the well-known ports.
    QSettings s;
    // Has to be written before init() creates the first window. startInstance() gives the same two
    // values to the processes it starts.
    s.setValue(QStringLiteral("destination"), 2);
    s.setValue(QStringLiteral("mqtt/port"), 1);
}

void tst_Tray::init()
{
    calls.clear();
    balloons.clear();
    window = std::make_unique<MainWindow>();
    // The hook belongs to one window object and is set after its constructor has run. A test that
    // builds a window without init() has to set it again, and a message sent during construction
    // would not be recorded.
    window->showTrayMessage = [this](const QString &title, const QString &message, int icon, int msecs) {
        balloons.append({title, message, icon, msecs});
    };
}

void tst_Tray::cleanup()
{
    window.reset();
    // Put back here and not in the test, so that a row that fails halfway does not leave the next
    // one without a tray.
    trayPresent = true;
    for (QProcess *instance : std::as_const(instances)) {
        // Processes that have already ended are in the list too; for them kill() has no effect.
        // Waiting before the delete keeps a QProcess from being destroyed while its program still
        // runs.
        instance->kill();
        instance->waitForFinished(5000);
        delete instance;
    }
    instances.clear();
}

// Finds a tray menu entry by its exact text and returns null if there is none. The window keeps
// ownership of the action.
QAction *tst_Tray::menuAction(const QString &text) const
{
    const QList<QAction *> actions = window->trayIcon->contextMenu()->actions();
    for (QAction *action : actions) {
        if (action->text() == text)
            return action;
    }
    return nullptr;
}

int tst_Tray::raises() const
{
    // Counts entries for the current window's handle only, so raises of a window that a test has
    // replaced are filed under that window's own handle. winId() creates the native handle if
    // there is none yet, but does not show the window.
    return int(calls.count(QStringLiteral("raise %1").arg(window->winId())));
}

QString tst_Tray::serverPath() const
{
    // Asked anew each time, because the path depends on the environment: after XDG_RUNTIME_DIR is
    // unset the same call gives a path in another folder.
    return UserRuntime::singleInstanceServer();
}

// Starts the built program with its own settings folder and returns without waiting for it.
// Callers wait for its socket or its exit. The list keeps ownership of the returned process.
QProcess *tst_Tray::startInstance(const QString &configHome)
{
    // Keeps a started instance on loopback (MQTT towards a closed local port)
    // instead of the default Modbus TCP slave on all interfaces.
    QSettings seeded(configHome + QStringLiteral("/MorvProduction/Tandrel.conf"), QSettings::IniFormat);
    seeded.setValue(QStringLiteral("destination"), 2);
    seeded.setValue(QStringLiteral("mqtt/port"), 1);
    // The settings object lives until the end of this function, after the program has been
    // started, so the values must be forced into the file now for the new process to find them.
    seeded.sync();

    auto *process = new QProcess;
    // Copies the environment as it is at this moment, including variables the test has just set or
    // unset. That is how both processes come to the same socket path when the runtime folder is
    // missing.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process->setProcessEnvironment(env);
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->start(qEnvironmentVariable("TANDREL_BUILD_DIR") + QStringLiteral("/app/tandrel"), {});
    instances << process;
    return process;
}

void tst_Tray::foregroundSequence_data()
{
    QTest::addColumn<quint32>("foregroundThread");
    QTest::addColumn<QStringList>("expected");

    const auto calls = [](const char *list) { return QString::fromLatin1(list).split(QLatin1Char('|')); };

    // The test's current thread is 7, so thread 7 in front means there is nothing to attach to: no
    // attach and no bringToTop.
    QTest::addRow("foreground window is our own")
        << quint32(7) << calls("foregroundWindow|windowThread 55|currentThread|setForeground 9");
    // Thread 3 is not 7, so the input of 7 is attached to 3 (last number 1), the window is raised,
    // and the pair is detached again (last number 0). The detach has to come last, or the two
    // threads would go on sharing input.
    QTest::addRow("another application in front")
        << quint32(3)
        << calls("foregroundWindow|windowThread 55|currentThread|attach 7 3 1|bringToTop 9|setForeground 9|"
                 "attach 7 3 0");
    // Thread number 0 gets no special treatment: it differs from 7, so the sequence is the same as
    // for another application. The window handle is still 55 here; the rows vary only the thread.
    QTest::addRow("no window in front")
        << quint32(0)
        << calls("foregroundWindow|windowThread 55|currentThread|attach 7 0 1|bringToTop 9|setForeground 9|"
                 "attach 7 0 0");
}

void tst_Tray::foregroundSequence()
{
    QFETCH(quint32, foregroundThread);
    QFETCH(QStringList, expected);

    QStringList log;
    // A local set of functions passed straight to raise(), so the shared recorder is not involved.
    // The lambdas hold references to locals, which is enough because raise() is called before this
    // function returns.
    Foreground::Api api;
    api.foregroundWindow = [&] {
        log << QStringLiteral("foregroundWindow");
        return Foreground::Handle(55);
    };
    api.windowThread = [&](Foreground::Handle handle) {
        log << QStringLiteral("windowThread %1").arg(handle);
        return Foreground::ThreadId(foregroundThread);
    };
    api.currentThread = [&] {
        log << QStringLiteral("currentThread");
        return Foreground::ThreadId(7);
    };
    api.attachThreadInput = [&](Foreground::ThreadId from, Foreground::ThreadId to, bool attach) {
        log << QStringLiteral("attach %1 %2 %3").arg(from).arg(to).arg(attach ? 1 : 0);
    };
    api.bringWindowToTop = [&](Foreground::Handle handle) { log << QStringLiteral("bringToTop %1").arg(handle); };
    api.setForegroundWindow = [&](Foreground::Handle handle) { log << QStringLiteral("setForeground %1").arg(handle); };

    Foreground::raise(api, 9);
    QCOMPARE(log, expected);
}

void tst_Tray::trayIconAndMenu()
{
    QVERIFY(window->isHidden());
    QVERIFY(window->trayIcon);
    QVERIFY(window->trayIcon->isVisible());
    QCOMPARE(window->trayIcon->toolTip(), appTitle());
    QCOMPARE(window->windowTitle(), appTitle());

    // Without this check a missing resource could go unnoticed: the expected image and both icons
    // would be empty and compare equal.
    const QImage art(QStringLiteral(":/appicon.png"));
    QVERIFY(!art.isNull());
    const QSize size(64, 64);
    // Made through QIcon at the same size as the icons under test, so that scaling is the same on
    // both sides and the pixels can be compared exactly.
    const QImage expected = QIcon(QStringLiteral(":/appicon.png")).pixmap(size).toImage();
    QCOMPARE(window->windowIcon().pixmap(size).toImage(), expected);
    QCOMPARE(window->trayIcon->icon().pixmap(size).toImage(), expected);

    const QList<QAction *> actions = window->trayIcon->contextMenu()->actions();
    QCOMPARE(actions.size(), 3);
    QCOMPARE(actions.at(0)->text(), QStringLiteral("Show"));
    QVERIFY(actions.at(1)->isSeparator());
    QCOMPARE(actions.at(2)->text(), QStringLiteral("Quit"));

    // "Show" brings the hidden window back in its normal state, pages and log unchanged.
    window->logView->appendPlainText(QStringLiteral("kept line"));
    // Hiding a minimized window keeps its minimized state. "Show" therefore has to clear that
    // state as well as make the window visible, which a merely hidden window would not test.
    window->showMinimized();
    window->hide();
    actions.at(0)->trigger();
    QVERIFY(window->isVisible());
    QVERIFY(!window->isMinimized());
    QCOMPARE(raises(), 1);
    window->flushLog(); // the panel gets its lines in batches
    QVERIFY(window->logView->toPlainText().contains(QStringLiteral("kept line")));
}

void tst_Tray::trayActivation_data()
{
    QTest::addColumn<int>("reason");
    QTest::addColumn<int>("raised");

    QTest::addRow("single click") << int(QSystemTrayIcon::Trigger) << 1;
    QTest::addRow("double click") << int(QSystemTrayIcon::DoubleClick) << 1;
    QTest::addRow("context menu") << int(QSystemTrayIcon::Context) << 0;
    QTest::addRow("middle click") << int(QSystemTrayIcon::MiddleClick) << 0;
    QTest::addRow("unknown") << int(QSystemTrayIcon::Unknown) << 0;
}

void tst_Tray::trayActivation()
{
    QFETCH(int, reason);
    QFETCH(int, raised);

    // Emits the icon's signal directly, so no real tray or mouse is needed. The expected count
    // also decides visibility: 0 raises means that the window stayed hidden.
    emit window->trayIcon->activated(QSystemTrayIcon::ActivationReason(reason));
    QCOMPARE(raises(), raised);
    QCOMPARE(window->isVisible(), raised > 0);
}

void tst_Tray::connectionRaisesOnce_data()
{
    QTest::addColumn<QByteArray>("sent");

    QTest::addRow("SHOW") << QByteArray("SHOW");
    // The length is given because of the zero byte: six bytes for "hello" and the newline, one
    // zero, one 0xff, together 8. Without it the array would end after six.
    QTest::addRow("other bytes") << QByteArray("hello\n\x00\xff", 8);
    QTest::addRow("nothing") << QByteArray();
}

void tst_Tray::connectionRaisesOnce()
{
    QFETCH(QByteArray, sent);

    QVERIFY(window->localServer->isListening());
    QLocalSocket client;
    client.connectToServer(serverPath());
    // Succeeds although the server lives in this same thread and has not run yet: the system
    // queues the connection until the event loop accepts it. The QTRY macros below run that loop.
    QVERIFY(client.waitForConnected(2000));
    if (!sent.isEmpty()) {
        client.write(sent);
        QVERIFY(client.waitForBytesWritten(2000));
    }
    QTRY_COMPARE(raises(), 1);
    QVERIFY(window->isVisible());

    client.disconnectFromServer();
    // Accepted sockets are children of the server, so an empty list means that the connection's
    // socket was deleted after the client left. The count is then checked again: neither the bytes
    // nor the disconnect may cause a second raise.
    QTRY_VERIFY(window->localServer->findChildren<QLocalSocket *>().isEmpty());
    QCOMPARE(raises(), 1);
}

void tst_Tray::twoQuickConnections()
{
    QLocalSocket first;
    QLocalSocket second;
    // Both clients connect before the event loop runs, so the server finds two connections waiting
    // together. It has to take both, each with its own raise.
    first.connectToServer(serverPath());
    second.connectToServer(serverPath());
    QVERIFY(first.waitForConnected(2000));
    QVERIFY(second.waitForConnected(2000));
    first.write("SHOW");
    second.write("SHOW");
    QVERIFY(first.waitForBytesWritten(2000));
    QVERIFY(second.waitForBytesWritten(2000));

    QTRY_COMPARE(raises(), 2);
    QTRY_COMPARE(window->localServer->findChildren<QLocalSocket *>().size(), 2);

    // QPointer turns null when its object is deleted. The pointers are collected while both
    // sockets are still open, so that the deletion of each can be observed after the clients
    // disconnect.
    QList<QPointer<QLocalSocket>> accepted;
    const QList<QLocalSocket *> children = window->localServer->findChildren<QLocalSocket *>();
    for (QLocalSocket *socket : children)
        accepted << socket;
    first.disconnectFromServer();
    second.disconnectFromServer();
    QTRY_VERIFY(accepted.at(0).isNull() && accepted.at(1).isNull());
    QCOMPARE(raises(), 2);
}

void tst_Tray::secondProcessShowsTheFirst_data()
{
    QTest::addColumn<bool>("runtimeFolderSet");

    QTest::addRow("runtime folder set") << true;
    // Both ends fall back to the same folder of the user's own.
    QTest::addRow("runtime folder not set") << false;
}

void tst_Tray::secondProcessShowsTheFirst()
{
    QFETCH(bool, runtimeFolderSet);
    if (!qEnvironmentVariableIsSet("TANDREL_BUILD_DIR"))
        QSKIP("needs TANDREL_BUILD_DIR (ctest sets it) to find the program");
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    // Runs on every way out, including a failed check or a skip, so later tests get the runtime
    // folder back.
    const auto restore = qScopeGuard([&] { qputenv("XDG_RUNTIME_DIR", runtime); });
    if (!runtimeFolderSet) {
        qunsetenv("XDG_RUNTIME_DIR");
        // The window chose its socket path when it was built, so it has to be built again after
        // the variable is gone.
        window.reset();
        init();
        QVERIFY(!serverPath().startsWith(QFile::decodeName(runtime)));
        QVERIFY2(QFileInfo::exists(serverPath()), qPrintable(serverPath()));
    }
    QTemporaryDir config;
    QProcess *second = startInstance(config.path());
    // This wait does not run the test's event loop, so the window cannot react yet. The second
    // process must therefore connect and exit with 0 without an answer; the raise follows in the
    // QTRY_COMPARE below.
    QVERIFY(second->waitForFinished(30000));
    QCOMPARE(second->exitStatus(), QProcess::NormalExit);
    QCOMPARE(second->exitCode(), 0);
    QTRY_COMPARE(raises(), 1);
    QVERIFY(window->isVisible());
    // The second start made no window, so it wrote no settings either.
    QCOMPARE(QSettings(config.filePath(QStringLiteral("MorvProduction/Tandrel.conf")), QSettings::IniFormat).allKeys(),
             QStringList({QStringLiteral("destination"), QStringLiteral("mqtt/port")}));
}

void tst_Tray::staleSocketDoesNotStopTheNextStart()
{
    if (!qEnvironmentVariableIsSet("TANDREL_BUILD_DIR"))
        QSKIP("needs TANDREL_BUILD_DIR (ctest sets it) to find the program");
    // Gives up the server name, so that the started process becomes the first instance and not the
    // test itself.
    window.reset();
    QTemporaryDir config;

    // A first instance that dies without cleaning up.
    QProcess *killed = startInstance(config.path());
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(serverPath()), 30000);
    // On Unix this is SIGKILL, which a process cannot handle, so its socket file stays behind. The
    // checks below confirm both halves of the stale state: the file exists, and nobody answers on
    // it.
    killed->kill();
    QVERIFY(killed->waitForFinished(5000));
    QVERIFY(QFileInfo::exists(serverPath()));
    QLocalSocket probe;
    probe.connectToServer(serverPath());
    QVERIFY(!probe.waitForConnected(1000));

    // The next start takes the name over ...
    QProcess *next = startInstance(config.path());
    // Looks for an answer and not for the file, because the dead instance's file is there from the
    // beginning. The lambda is called again at each retry with a new socket.
    QTRY_VERIFY_WITH_TIMEOUT(
        [this] {
            QLocalSocket client;
            client.connectToServer(serverPath());
            return client.waitForConnected(200);
        }(),
        30000);
    QCOMPARE(next->state(), QProcess::Running);

    // ... so that a third start finds it and ends at once.
    QProcess *third = startInstance(config.path());
    QVERIFY(third->waitForFinished(30000));
    QCOMPARE(third->exitCode(), 0);
    QCOMPARE(next->state(), QProcess::Running);
}

void tst_Tray::socketIsPrivateToTheUser()
{
    const QFileInfo socket(serverPath());
    QVERIFY(socket.exists());
    // Keeps only the group and other bits and expects none of them: mode 0700 passes, 0750 does
    // not. The owner's bits are left open.
    QCOMPARE(socket.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther
                                     | QFile::WriteOther | QFile::ExeOther),
             QFile::Permissions());
}

void tst_Tray::startWaitIsLogged()
{
    // An earlier start holds the lock; a start that waits for it says so in the log, first.
    QLockFile earlier(UserRuntime::startLockPath());
    QVERIFY(earlier.tryLock(0));
    // Gives up after 100 ms, which is the "0.1 s" in the expected line. There is no window at that
    // point that could show the message, so it is kept until the next one is built. The process
    // number is this test's own, since it holds the lock itself.
    QVERIFY(!StartLock::acquire(100));
    window.reset();
    init();
    window->flushLog();
    const QString line = QStringLiteral("Start-up: another start (process %1) holds %2; waiting up to 0.1 s for it "
                                        "to open its single-instance server.")
                             .arg(QCoreApplication::applicationPid())
                             .arg(UserRuntime::startLockPath());
    const QStringList lines = window->logView->toPlainText().split(QLatin1Char('\n'));
    // The log puts a prefix ending in "] " before each text, so only the end of the line is
    // compared.
    QVERIFY2(lines.first().endsWith(QLatin1String("] ") + line), qPrintable(lines.first()));
    QCOMPARE(lines.filter(QStringLiteral("Start-up:")).size(), 1);

    // Once: a later window of the same process has nothing to say about it.
    window.reset();
    init();
    window->flushLog();
    QVERIFY(!window->logView->toPlainText().contains(QStringLiteral("Start-up:")));
}

void tst_Tray::noFolderOfItsOwnIsLogged()
{
    // No runtime folder; in the temporary folder a file has the name of the
    // program's own folder; the cache folder is too deep for a socket's path.
    QTemporaryDir shared;
    QVERIFY(shared.isValid());
    const QString own = shared.filePath(QStringLiteral("MorvProductionTandrel-%1").arg(::geteuid()));
    QFile taken(own);
    QVERIFY(taken.open(QIODevice::WriteOnly));
    taken.close();
    // A Unix socket path has room for little more than 100 bytes. The 100 letters and the 23
    // characters of "/MorvProduction/Tandrel" already make 123, before the temporary folder and
    // the socket's name are added.
    const QString cache = shared.filePath(QString(100, QLatin1Char('c')));
    const QByteArray saved[] = {qgetenv("XDG_RUNTIME_DIR"), qgetenv("TMPDIR"), qgetenv("XDG_CACHE_HOME")};
    // Declared after the temporary folder, so it runs first: the variables stop pointing into the
    // folder before it is deleted.
    const auto restore = qScopeGuard([&] {
        qputenv("XDG_RUNTIME_DIR", saved[0]);
        qputenv("TMPDIR", saved[1]);
        qputenv("XDG_CACHE_HOME", saved[2]);
    });
    qunsetenv("XDG_RUNTIME_DIR");
    qputenv("TMPDIR", QFile::encodeName(shared.path()));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(cache));

    QVERIFY(!StartLock::acquire(100));
    window.reset();
    init();
    window->flushLog();
    const QString line = QStringLiteral("Start-up: no folder of this user's own can hold the single-instance socket "
                                        "(tried %1, %2/MorvProduction/Tandrel); starting without the single-instance "
                                        "check.")
                             .arg(own, cache);
    const QStringList lines = window->logView->toPlainText().split(QLatin1Char('\n'));
    QVERIFY2(lines.first().endsWith(QLatin1String("] ") + line), qPrintable(lines.first()));
    QCOMPARE(lines.filter(QStringLiteral("Start-up:")).size(), 1);
    // No server at a name that another user could have taken first.
    QVERIFY(!window->localServer->isListening());
    // The file made above must be the only entry left: it was not replaced, and no cache folder
    // was created for a path that could not be used.
    QCOMPARE(QDir(shared.path()).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot),
             QStringList(QFileInfo(own).fileName()));
}

// The rows change one condition at a time. A group counts as private if it is the user's primary
// group, has her name, and nobody else is in it, whether as a listed member or through their own
// primary group. Her own name in either list does no harm.
void tst_Tray::privateGroupRule_data()
{
    QTest::addColumn<bool>("primary");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArrayList>("members");
    QTest::addColumn<QByteArrayList>("primaryOf");
    QTest::addColumn<bool>("isPrivate");

    const QByteArrayList ann{"ann"};
    QTest::addRow("ann's own group") << true << QByteArray("ann") << QByteArrayList() << ann << true;
    QTest::addRow("ann listed in her own group") << true << QByteArray("ann") << ann << ann << true;
    QTest::addRow("bob listed too") << true << QByteArray("ann") << QByteArrayList{"ann", "bob"} << ann << false;
    QTest::addRow("bob's primary group too") << true << QByteArray("ann") << QByteArrayList()
                                             << QByteArrayList{"ann", "bob"} << false;
    QTest::addRow("primary group named otherwise") << true << QByteArray("users") << QByteArrayList() << ann
                                                   << false;
    QTest::addRow("named after her, not her primary group") << false << QByteArray("ann") << QByteArrayList()
                                                            << QByteArrayList() << false;
}

// The groups through which a folder the user owns may be group-writable and
// still be no way in for anyone else.
void tst_Tray::privateGroupRule()
{
    QFETCH(bool, primary);
    QFETCH(QByteArray, name);
    QFETCH(QByteArrayList, members);
    QFETCH(QByteArrayList, primaryOf);
    QFETCH(bool, isPrivate);

    const UserRuntime::GroupEntry group{name, members, primaryOf};
    QCOMPARE(UserRuntime::isPrivateGroup(QByteArrayLiteral("ann"), primary, group), isPrivate);
}

void tst_Tray::closeHidesToTheTray()
{
    bringToFront(window.get());
    QVERIFY(window->isVisible());
    QVERIFY(window->trayIcon->isVisible());

    // close() returns false when the window refuses the close event. Here that means it only hid
    // itself.
    QVERIFY(!window->close());
    QVERIFY(window->isHidden());
    QCOMPARE(balloons.size(), 1);
    QCOMPARE(balloons.at(0).title, appTitle());
    QCOMPARE(balloons.at(0).message, QStringLiteral("Still running in the system tray."));
    QCOMPARE(balloons.at(0).icon, int(QSystemTrayIcon::Information));
    QCOMPARE(balloons.at(0).msecs, 5000);

    // The application goes on: a quit is still needed to end the loop.
    QTimer::singleShot(0, menuAction(QStringLiteral("Quit")), &QAction::trigger);
    QCOMPARE(QApplication::exec(), 0);
    QCOMPARE(balloons.size(), 1);
}

void tst_Tray::closeWithoutTrayEndsTheProgram()
{
    // trayPresent stays true here, so this covers the other condition: a hidden icon alone is
    // enough for closing to end the program.
    window->trayIcon->hide();
    bringToFront(window.get());

    // Closing the last window ends the loop; the guard only stops a hang.
    QTimer::singleShot(0, window.get(), [this] { window->close(); });
    QTimer guard;
    guard.setSingleShot(true);
    // Exit code 99 makes a loop that does not end by itself fail the comparison with 0 after ten
    // seconds.
    connect(&guard, &QTimer::timeout, this, [] { QCoreApplication::exit(99); });
    guard.start(10000);
    QCOMPARE(QApplication::exec(), 0);
    QVERIFY(window->isHidden());
    QVERIFY(balloons.isEmpty());
}

void tst_Tray::windowFollowsTheTray_data()
{
    QTest::addColumn<bool>("trayAtStart");
    QTest::addColumn<bool>("trayAtClose");

    QTest::addRow("no tray") << false << false;
    QTest::addRow("tray") << true << true;
    QTest::addRow("tray comes up later") << false << true;
    QTest::addRow("tray goes away") << true << false;
}

// Start and close each follow the answer given at that time. For "tray comes up later" the window
// is shown and raised once at the start; then close() returns false, quitting stays false and one
// balloon appears. For "tray goes away" it starts hidden, and close() returns true with no
// balloon.
void tst_Tray::windowFollowsTheTray()
{
    QFETCH(bool, trayAtStart);
    QFETCH(bool, trayAtClose);

    const QString noTrayLine = QStringLiteral("No system tray: the window stays shown, and closing it ends the program.");
    window.reset();
    // Set while no window exists, since the new window asks for the tray as it is built.
    trayPresent = trayAtStart;
    window = std::make_unique<MainWindow>();
    window->showTrayMessage = [this](const QString &title, const QString &message, int icon, int msecs) {
        balloons.append({title, message, icon, msecs});
    };

    // Without a tray the window is shown as "Show" shows it, and the log says why.
    QCOMPARE(window->isVisible(), !trayAtStart);
    QCOMPARE(raises(), trayAtStart ? 0 : 1);
    window->flushLog();
    const QStringList lines = window->logView->toPlainText().split(QLatin1Char('\n'));
    QCOMPARE(int(std::count_if(lines.cbegin(), lines.cend(),
                               [&](const QString &line) { return line.endsWith(QStringLiteral("] ") + noTrayLine); })),
             trayAtStart ? 0 : 1);
    QVERIFY(lines.last().endsWith(QStringLiteral("Ready. MorvRedirect → TCP → output destination.")));

    // The tray is asked again when the window closes.
    bringToFront(window.get());
    trayPresent = trayAtClose;
    QCOMPARE(window->close(), !trayAtClose);
    QVERIFY(window->isHidden());
    QCOMPARE(window->quitting, !trayAtClose);
    QCOMPARE(balloons.size(), trayAtClose ? 1 : 0);
}

void tst_Tray::quitEndsTheLoop_data()
{
    QTest::addColumn<bool>("shown");

    QTest::addRow("window shown") << true;
    QTest::addRow("window hidden") << false;
}

// The hidden row matters because no window closes there, so Quit has to end the loop itself and
// cannot rely on the last window being closed. In both rows it must pass by the hide-to-tray path,
// so no balloon appears although a tray is present.
void tst_Tray::quitEndsTheLoop()
{
    QFETCH(bool, shown);

    if (shown)
        bringToFront(window.get());
    QTimer::singleShot(0, menuAction(QStringLiteral("Quit")), &QAction::trigger);
    QTimer guard;
    guard.setSingleShot(true);
    connect(&guard, &QTimer::timeout, this, [] { QCoreApplication::exit(99); });
    guard.start(10000);
    QCOMPARE(QApplication::exec(), 0);
    QVERIFY(window->quitting);
    QVERIFY(window->isHidden());
    QVERIFY(balloons.isEmpty());
}

TANDREL_SHELL_TEST_MAIN(tst_Tray)

#include "tst_tray.moc"
