#include "mainwindow.h"

#include "modbusslave.h"
#include "mqttpublisher.h"
#include "opcuaserver.h"
#include "restapi.h"
#include "s7client.h"
#include "startlock.h"
#include "tcplistener.h"

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDateTime>
#include <QFont>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>

#include <cstdlib>

namespace {

// Read before main runs, so that every window of the process has the same size.
const int windowWidth = envInt("TNDL_W", 700);
const int windowHeight = envInt("TNDL_H", 528);

// The log panel adds a fixed amount; it is not measured from the panel.
constexpr int logPanelHeight = 165;

} // namespace

int envInt(const char *name, int defaultValue)
{
    const QByteArray raw = qgetenv(name);
    if (raw.isEmpty())
        return defaultValue;
    bool ok = false;
    const int value = raw.toInt(&ok, 10);
    return ok ? value : defaultValue;
}

QLabel *makeBoldLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    QFont font = label->font();
    font.setWeight(QFont::Bold);
    label->setFont(font);
    return label;
}

QString buildVersionFrom(const char *dateText, const char *timeText)
{
    const QByteArray date(dateText);
    const QByteArray time(timeText);
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const int pos = QByteArray(months).indexOf(date.left(3));
    const int month = pos < 0 ? 1 : pos / 3 + 1;
    // atoi skips the blank that pads a day below 10 and stops at the next blank or colon.
    const int day = date.size() > 4 ? std::atoi(date.constData() + 4) : 0;
    const int year = date.size() > 7 ? std::atoi(date.constData() + 7) : 0;
    const int hour = std::atoi(time.constData());
    return QString::asprintf("V.%04d.%02d.%02d.%02d", year, month, day, hour);
}

QString buildVersion()
{
    return buildVersionFrom(__DATE__, __TIME__);
}

QString appTitle()
{
    return QStringLiteral("MorvProduction Tan Drel ") + buildVersion();
}

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
{
    setWindowTitle(appTitle());
    setFixedSize(windowWidth, windowHeight);

    QVBoxLayout *content = buildContent();
    buildTopRow(content);
    buildPageStack(content);
    buildTestAndLog(content);
    applyPageWidths();
    buildScrollArea();

    tcpListener = new TcpListener(this);
    modbusSlave = new ModbusSlave(this);
    mqttPublisher = new MqttPublisher(this);
    opcUaServer = new OpcUaServer(this);
    s7Client = new S7Client(this);
    restApi = new RestApi(this);

    connectSignals();
    // What the start said on stderr (a wait for an earlier start, say); the log keeps it too.
    const QStringList said = StartLock::takeLines();
    for (const QString &line : said)
        log(line);
    loadSettings();
    setupTray();
    setupLocalServer();
    // Only now: a second start must find the single-instance server while the
    // window waits for a slow credential store.
    waitForStoredPassword();
    restartTcpListener();
    applyDestination();
    for (int page = 0; page < PageCount; ++page)
        notePageInForce(Page(page));
    connectAutoApply();
    showIfNoTray();

    log(QStringLiteral("Ready. MorvRedirect → TCP → output destination."));
}

MainWindow::~MainWindow()
{
    // Nothing that goes down from here on may call back into the window: not the
    // endpoints' last log lines and state changes, and not the focus-out of a field
    // when a shown window is destroyed.
    const QList<QObject *> children = findChildren<QObject *>();
    for (QObject *child : children)
        child->disconnect(this);

    // The endpoints go before the widgets, in the order of their creation.
    delete tcpListener;
    tcpListener = nullptr;
    delete modbusSlave;
    modbusSlave = nullptr;
    delete mqttPublisher;
    mqttPublisher = nullptr;
    delete opcUaServer;
    opcUaServer = nullptr;
    delete s7Client;
    s7Client = nullptr;
    delete restApi;
    restApi = nullptr;
}

void MainWindow::connectSignals()
{
    connect(tcpListener, &TcpListener::logMessage, this, &MainWindow::log);
    connect(tcpListener, &TcpListener::lineReceived, this, &MainWindow::onLine);
    connect(tcpListener, &TcpListener::clientCountChanged, this, [this] { updateTcpStatus(); });
    connect(modbusSlave, &ModbusSlave::logMessage, this, &MainWindow::log);
    connect(modbusSlave, &ModbusSlave::valueWritten, this, [this] { updateRegisterPreview(); });
    connect(mqttPublisher, &MqttPublisher::logMessage, this, &MainWindow::log);
    connect(mqttPublisher, &MqttPublisher::connectionChanged, this, [this] { updateDestinationStatus(); });
    connect(opcUaServer, &OpcUaServer::logMessage, this, &MainWindow::log);
    connect(opcUaServer, &OpcUaServer::runningChanged, this, [this] { updateDestinationStatus(); });
    connect(s7Client, &S7Client::logMessage, this, &MainWindow::log);
    connect(s7Client, &S7Client::connectionChanged, this, [this] { updateDestinationStatus(); });
    connect(restApi, &RestApi::logMessage, this, &MainWindow::log);
    connect(restApi, &RestApi::runningChanged, this, [this] { updateDestinationStatus(); });
    connect(destinationCombo, &QComboBox::currentIndexChanged, this, &MainWindow::onDestinationChanged);
    connect(inputFormatCombo, &QComboBox::currentIndexChanged, this, [this] {
        QSettings().setValue(QStringLiteral("inputFormat"), inputFormatCombo->currentData().toInt());
    });
    connect(resetTcpButton, &QAbstractButton::clicked, this, &MainWindow::onResetTcp);
    connect(testButton, &QAbstractButton::clicked, this, &MainWindow::onTest);
    connect(showLogButton, &QAbstractButton::clicked, this, [this] { toggleLog(); });
    connect(testValueEdit, &QLineEdit::returnPressed, this, &MainWindow::onTest);
    connect(clearLogButton, &QAbstractButton::clicked, this, &MainWindow::onClearLog);
    connect(copyLogButton, &QAbstractButton::clicked, this, &MainWindow::onCopyLog);
    connect(formatCombo, &QComboBox::currentIndexChanged, this, [this] { updateWordOrderEnabled(); });
}

void MainWindow::connectAutoApply()
{
    const auto onSpins = [this](std::initializer_list<QSpinBox *> spins, void (MainWindow::*slot)()) {
        for (QSpinBox *spin : spins) {
            watchReturnKey(spin);
            connect(spin, &QAbstractSpinBox::editingFinished, this, slot);
        }
    };
    const auto onCombos = [this](std::initializer_list<QComboBox *> combos, void (MainWindow::*slot)()) {
        for (QComboBox *combo : combos)
            connect(combo, &QComboBox::currentIndexChanged, this, slot);
    };
    const auto onChecks = [this](std::initializer_list<QCheckBox *> checks, void (MainWindow::*slot)()) {
        for (QCheckBox *check : checks)
            connect(check, &QAbstractButton::toggled, this, slot);
    };
    const auto onEdits = [this](std::initializer_list<QLineEdit *> edits, void (MainWindow::*slot)()) {
        for (QLineEdit *edit : edits) {
            watchReturnKey(edit);
            connect(edit, &QLineEdit::editingFinished, this, slot);
        }
    };

    onSpins({tcpPortSpin}, &MainWindow::onResetTcp);
    onSpins({modbusPortSpin, unitIdSpin, startAddrSpin}, &MainWindow::onApplyModbus);
    onCombos({regTypeCombo, formatCombo, scaleCombo, wordOrderCombo}, &MainWindow::onApplyModbus);
    onChecks({counterEnCheck}, &MainWindow::onApplyModbus);
    onSpins({counterAddrSpin}, &MainWindow::onApplyModbus);
    onSpins({rtuUnitIdSpin}, &MainWindow::onApplyModbusRtu);
    onEdits({rtuPortCombo->lineEdit()}, &MainWindow::onApplyModbusRtu);
    onCombos({rtuPortCombo, rtuBaudCombo, rtuParityCombo, rtuDataBitsCombo, rtuStopBitsCombo},
             &MainWindow::onApplyModbusRtu);
    // Picking the current item again changes no index, yet it replaces a
    // typed name in the field: the field then shows another port.
    connect(rtuPortCombo, &QComboBox::activated, this, [this] {
        if (pageValues(RtuPage) != pagesInForce[RtuPage])
            onApplyModbusRtu();
    });
    onEdits({mqttHostEdit, mqttTopicEdit, mqttClientIdEdit, mqttUserEdit, mqttPassEdit}, &MainWindow::onApplyMqtt);
    onSpins({mqttPortSpin}, &MainWindow::onApplyMqtt);
    onCombos({mqttQosCombo, mqttPayloadCombo}, &MainWindow::onApplyMqtt);
    onChecks({mqttRetainCheck, mqttTlsCheck}, &MainWindow::onApplyMqtt);
    onSpins({opcuaPortSpin}, &MainWindow::onApplyOpcUa);
    onEdits({opcuaNodeEdit}, &MainWindow::onApplyOpcUa);
    onChecks({opcuaCounterCheck}, &MainWindow::onApplyOpcUa);
    onEdits({s7IpEdit}, &MainWindow::onApplyS7);
    onSpins({s7RackSpin, s7SlotSpin, s7DbSpin, s7StartByteSpin, s7CounterOffsetSpin}, &MainWindow::onApplyS7);
    onCombos({s7TypeCombo}, &MainWindow::onApplyS7);
    onChecks({s7CounterCheck}, &MainWindow::onApplyS7);
    onSpins({restPortSpin}, &MainWindow::onApplyRest);
    onEdits({webhookUrlEdit}, &MainWindow::onApplyRest);
    onChecks({webhookEnCheck}, &MainWindow::onApplyRest);
}

void MainWindow::log(const QString &msg)
{
    const QString time = QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss"));
    // A message from outside input can be of any length; its beginning tells what it was.
    QString text = msg;
    if (text.size() > maxLogLineChars) {
        const qsizetype leftOut = text.size() - maxLogLineChars;
        text.truncate(maxLogLineChars);
        text += QStringLiteral(" … (%1 more characters not shown)").arg(leftOut);
    }
    // One pass, so a "%1" inside the message stays as written.
    pendingLog.append(QStringLiteral("[%1] %2").arg(time, text));
    pendingLogChars += pendingLog.constLast().size() + 1;
    // The view keeps no more than the bounds either; older waiting lines would only be dropped there.
    qsizetype drop = 0;
    while (pendingLog.size() - drop > maxLogLines
           || (pendingLogChars > maxLogChars && drop < pendingLog.size() - 1)) {
        pendingLogChars -= pendingLog.at(drop).size() + 1;
        ++drop;
    }
    if (drop > 0)
        pendingLog.remove(0, drop);
    if (!logFlushQueued && !logGroup->isHidden()) {
        logFlushQueued = true;
        QMetaObject::invokeMethod(this, &MainWindow::flushLog, Qt::QueuedConnection);
    }
}

void MainWindow::flushLog()
{
    logFlushQueued = false;
    if (pendingLog.isEmpty())
        return;
    logView->appendPlainText(pendingLog.join(QLatin1Char('\n')));
    pendingLog.clear();
    pendingLogChars = 0;
    trimLogView();
}

// The view bounds its lines itself (maximumBlockCount); its characters are bounded here.
void MainWindow::trimLogView()
{
    QTextDocument *document = logView->document();
    const qsizetype excess = document->characterCount() - maxLogChars;
    if (excess <= 0)
        return;
    // Whole lines go from the top, the newest always stays.
    QTextBlock block = document->begin();
    qsizetype removed = 0;
    while (removed < excess && block.isValid() && block.next().isValid()) {
        removed += block.length();
        block = block.next();
    }
    QTextCursor cursor(document);
    cursor.setPosition(0);
    cursor.setPosition(block.position(), QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
}

void MainWindow::onClearLog()
{
    pendingLog.clear();
    pendingLogChars = 0;
    logView->clear();
}

void MainWindow::onCopyLog()
{
    flushLog();
    QGuiApplication::clipboard()->setText(logView->document()->toPlainText(), QClipboard::Clipboard);
    log(QStringLiteral("Log copied to clipboard."));
}

void MainWindow::toggleLog()
{
    // isHidden, not isVisible: the panel counts as shown even while the window is in the tray.
    const bool wasVisible = !logGroup->isHidden();
    if (!wasVisible)
        flushLog();
    logGroup->setVisible(!wasVisible);
    if (wasVisible) {
        showLogButton->setText(QStringLiteral("Show log"));
        setFixedSize(windowWidth, windowHeight);
    } else {
        showLogButton->setText(QStringLiteral("Hide log"));
        setFixedSize(windowWidth, windowHeight + logPanelHeight);
    }
}
