#pragma once

#include <QMainWindow>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <array>

#include <functional>

class QCheckBox;
class QCloseEvent;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QLocalServer;
class QPlainTextEdit;
class QPushButton;
class QSettings;
class QSpinBox;
class QStackedWidget;
class QSystemTrayIcon;
class QVBoxLayout;
class QWidget;

class TcpListener;
class ModbusSlave;
class MqttPublisher;
class OpcUaServer;
class S7Client;
class RestApi;
class CredentialStore;
class ReturnKeyWatcher;
struct SettingsField;

// Name of the local socket a second start talks to; shared by main and the window.
inline constexpr char kSingleInstanceServerName[] = "MorvProductionTandrel_IPC";

// Reads a size from the environment: unset, empty or not a base-10 integer gives the default.
int envInt(const char *name, int defaultValue);

// A field label in bold, owned by parent.
QLabel *makeBoldLabel(const QString &text, QWidget *parent);

// "V.yyyy.MM.dd.hh" from the compiler's date text ("Jun 16 2026") and time text ("20:28:07").
QString buildVersionFrom(const char *dateText, const char *timeText);
// The build version of this binary.
QString buildVersion();
// Window title, header text and tray tooltip.
QString appTitle();

// Shows, raises and activates the window, in front of other applications where the platform allows.
void bringToFront(QWidget *window);

// Paints a status badge: text on a coloured background. A text too wide for the
// badge is wrapped or shortened to fit; the whole text is always its tooltip.
void setBadge(QLabel *label, const QString &text, const QString &color);

class MainWindow : public QMainWindow
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MainWindow)

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    // Hands the log lines that wait for the panel to it now. Lines wait while
    // the panel is hidden, and otherwise until the end of the event-loop turn:
    // every append to the panel costs time that grows with its length, which a
    // busy input would otherwise spend on a log nobody sees.
    void flushLog();

    // Replaces the question whether the desktop has a system tray (null restores
    // Qt's own); the offscreen platform that tests run on has none.
    static void setTrayCheckForTesting(bool (*check)());

protected:
    void closeEvent(QCloseEvent *event) override;

private slots:
    void onResetTcp();
    void onApplyModbus();
    void onApplyModbusRtu();
    void onApplyMqtt();
    void onApplyOpcUa();
    void onApplyS7();
    void onApplyRest();
    void onDestinationChanged();
    void onLine(const QString &line);
    void onTest();
    void onClearLog();
    void onCopyLog();
    void log(const QString &msg);

private:
    // Frame (mainwindow_frame.cpp)
    QVBoxLayout *buildContent();
    void buildTopRow(QVBoxLayout *content);
    void buildPageStack(QVBoxLayout *content);
    void buildTestAndLog(QVBoxLayout *content);
    void buildScrollArea();

    // Destination pages (mainwindow_pages.cpp)
    void buildPages();
    void buildModbusTcpPage();
    void buildModbusRtuPage();
    void buildMqttPage();
    void buildOpcUaPage();
    void buildS7Page();
    void buildRestPage();
    void applyPageWidths();
    void updateWordOrderEnabled();

    // Wiring (mainwindow.cpp)
    void connectSignals();
    void connectAutoApply();
    void toggleLog();

    // Single instance and tray (mainwindow_tray.cpp)
    void setupTray();
    void setupLocalServer();
    void quitApplication();
    void showIfNoTray();
    static bool systemTrayAvailable();

    // Value path (mainwindow_values.cpp)
    bool convertInput(const QString &input, QString &output);
    void routeValue(const QString &value);
    int currentDestination() const;

    // Destination control (mainwindow_control.cpp)
    void applyModbusConfig();
    void applyMqttConfig();
    void applyOpcUaConfig();
    void applyS7Config();
    void applyRestConfig();
    void applyDestination();
    void restartTcpListener();
    QString rtuPortName() const;

    // Settings (mainwindow_settings.cpp)
    void loadSettings();
    void saveModbusSettings();
    void saveRtuSettings();
    void saveMqttSettings();
    void saveOpcUaSettings();
    void saveS7Settings();
    void saveRestSettings();

    // Status badges and register preview (mainwindow_status.cpp)
    void updateTcpStatus();
    void updateDestinationStatus();
    void updateRegisterPreview();

    TcpListener *tcpListener = nullptr;
    ModbusSlave *modbusSlave = nullptr;
    MqttPublisher *mqttPublisher = nullptr;
    OpcUaServer *opcUaServer = nullptr;
    S7Client *s7Client = nullptr;
    RestApi *restApi = nullptr;

    QSpinBox *tcpPortSpin = nullptr;
    QPushButton *resetTcpButton = nullptr;
    QLabel *tcpStatusLabel = nullptr;
    QComboBox *inputFormatCombo = nullptr;
    QComboBox *destinationCombo = nullptr;
    QStackedWidget *pageStack = nullptr;
    QLabel *destStatusLabel = nullptr;

    // Modbus TCP page
    QSpinBox *modbusPortSpin = nullptr;
    QSpinBox *unitIdSpin = nullptr;
    QComboBox *regTypeCombo = nullptr;
    QComboBox *formatCombo = nullptr;
    QSpinBox *startAddrSpin = nullptr;
    QComboBox *scaleCombo = nullptr;
    QComboBox *wordOrderCombo = nullptr;
    QCheckBox *counterEnCheck = nullptr;
    QSpinBox *counterAddrSpin = nullptr;
    QLabel *registerPreviewLabel = nullptr;

    // Modbus RTU page
    QComboBox *rtuPortCombo = nullptr;
    QComboBox *rtuBaudCombo = nullptr;
    QComboBox *rtuParityCombo = nullptr;
    QComboBox *rtuDataBitsCombo = nullptr;
    QComboBox *rtuStopBitsCombo = nullptr;
    QSpinBox *rtuUnitIdSpin = nullptr;

    // MQTT page
    QLineEdit *mqttHostEdit = nullptr;
    QSpinBox *mqttPortSpin = nullptr;
    QLineEdit *mqttTopicEdit = nullptr;
    QLineEdit *mqttClientIdEdit = nullptr;
    QComboBox *mqttQosCombo = nullptr;
    QLineEdit *mqttUserEdit = nullptr;
    QLineEdit *mqttPassEdit = nullptr;
    QCheckBox *mqttRetainCheck = nullptr;
    QCheckBox *mqttTlsCheck = nullptr;
    QComboBox *mqttPayloadCombo = nullptr;

    // OPC UA page
    QSpinBox *opcuaPortSpin = nullptr;
    QLineEdit *opcuaNodeEdit = nullptr;
    QCheckBox *opcuaCounterCheck = nullptr;

    // S7 page
    QLineEdit *s7IpEdit = nullptr;
    QSpinBox *s7RackSpin = nullptr;
    QSpinBox *s7SlotSpin = nullptr;
    QSpinBox *s7DbSpin = nullptr;
    QSpinBox *s7StartByteSpin = nullptr;
    QComboBox *s7TypeCombo = nullptr;
    QCheckBox *s7CounterCheck = nullptr;
    QSpinBox *s7CounterOffsetSpin = nullptr;

    // REST page
    QSpinBox *restPortSpin = nullptr;
    QCheckBox *webhookEnCheck = nullptr;
    QLineEdit *webhookUrlEdit = nullptr;

    QLineEdit *testValueEdit = nullptr;
    QPushButton *testButton = nullptr;

    QGroupBox *logGroup = nullptr;
    QPushButton *showLogButton = nullptr;
    QPlainTextEdit *logView = nullptr;
    QPushButton *clearLogButton = nullptr;
    QPushButton *copyLogButton = nullptr;

    QWidget *contentWidget = nullptr;

    QSystemTrayIcon *trayIcon = nullptr;
    QLocalServer *localServer = nullptr;
    bool quitting = false;

    // Tray, settings and status helpers (mainwindow_tray.cpp, mainwindow_settings.cpp)
    void ensureCredentials();
    void startPasswordRead(QSettings &settings);
    void waitForStoredPassword();
    void takeStoredPassword(const QString &password);
    CredentialStore *credentials = nullptr;
    // The password as the store holds it, as far as the window knows: what the
    // start-up found, or what the MQTT page last wrote.
    QString mqttPasswordInForce;
    // The start-up read has not answered and the user has not changed the field.
    bool passwordReadPending = false;
    // The start-up no longer waits for the credential store; a later answer re-applies MQTT.
    bool passwordWaitOver = false;

    // What each page applied last, so that merely leaving a field applies nothing
    // (mainwindow_control.cpp).
    enum Page { TcpPage, ModbusPage, RtuPage, MqttPage, OpcUaPage, S7Page, RestPage, PageCount };
    // The one list of a page's stored fields that saving, restoring and
    // pageValues all read (mainwindow_settings.cpp).
    QList<SettingsField> pageFields(Page page) const;
    void restorePage(QSettings &settings, Page page);
    void savePage(Page page);
    void savePassword(QSettings &settings);
    QVariantList pageValues(Page page) const;
    bool pageEndpointRuns(Page page) const;
    bool leftUnchanged(Page page);
    void notePageInForce(Page page);
    void noteFieldInForce(Page page, const QWidget *widget);
    void watchReturnKey(QWidget *field);
    std::array<QVariantList, PageCount> pagesInForce;
    // The field in which Return was pressed last; its editingFinished applies as a request.
    QObject *returnField = nullptr;
    ReturnKeyWatcher *returnKeyWatcher = nullptr;
    // Shows the balloon of a close to the tray; a seam because no platform
    // reports a shown balloon back (icon is a QSystemTrayIcon::MessageIcon).
    std::function<void(const QString &title, const QString &message, int icon, int msecs)> showTrayMessage;
    friend class tst_Settings;
    friend class tst_Tray;
    friend class tst_Status;

    // A window that runs for months in the tray keeps the newest lines only.
    static constexpr int maxLogLines = 20000;
    // ... and no more text than this, so that long lines cannot grow it without bound.
    static constexpr qsizetype maxLogChars = 4 * 1000 * 1000;
    // One message beyond this shows its beginning and how much was left out.
    static constexpr qsizetype maxLogLineChars = 8 * 1024;
    void trimLogView();
    QStringList pendingLog;
    qsizetype pendingLogChars = 0;
    bool logFlushQueued = false;

    // Each test class that drives the window from inside is named here.
    friend class tst_MainWindow;
    friend class tst_ValuePath;
};
