/*
 * Builds the main window's layout in code, from the title down to the log, and leaves the widgets
 * that other methods need in members. buildContent has to run first: it creates contentWidget, the
 * parent used by the other builders, and returns the column layout they append to, so the order of
 * those calls is the order on screen. buildPageStack only makes the container and has buildPages
 * fill it. buildScrollArea belongs after them, because it moves the content into the scroll area
 * and then repairs the widths of the combo boxes that exist by then.
 */
#include "mainwindow.h"

#include <QComboBox>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace {

// Bounded so a gateway left running for months keeps a responsive window.

QLabel *makeBadgeLabel(QWidget *parent, int width)
{
    auto *label = new QLabel(parent);
    // A typed address or port name is shown as typed, never read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignCenter);
    label->setMinimumHeight(24);
    // The width does not follow the text, so a status change never shifts the group around it; a
    // text wider than this is cut off.
    label->setFixedWidth(width);
    return label;
}

} // namespace

// The returned layout belongs to contentWidget, so the caller only appends to it and must not
// delete it.
QVBoxLayout *MainWindow::buildContent()
{
    contentWidget = new QWidget(this);
    auto *layout = new QVBoxLayout(contentWidget);
    layout->setContentsMargins(16, 6, 16, 8);
    layout->setSpacing(5);
    return layout;
}

void MainWindow::buildTopRow(QVBoxLayout *content)
{
    auto *header = new QWidget(contentWidget);
    auto *headerLayout = new QVBoxLayout(header);
    headerLayout->setContentsMargins(2, 0, 2, 0);
    headerLayout->setSpacing(0);
    auto *title = new QLabel(appTitle(), header);
    title->setStyleSheet(QStringLiteral("font-size: 12.5pt; font-weight: 800; color: #ffffff;"));
    headerLayout->addWidget(title);
    auto *subtitle = new QLabel(QStringLiteral("TCP → industrial protocol gateway"), header);
    // The object name is a hook for style sheet selectors, shared with the notes made by makeHint
    // on the pages.
    subtitle->setObjectName(QStringLiteral("hint"));
    subtitle->setStyleSheet(QStringLiteral("font-size: 9pt;"));
    headerLayout->addWidget(subtitle);
    content->addWidget(header);

    // Created without a parent: the addLayout call at the end of this method hands the row over to
    // content.
    auto *topRow = new QHBoxLayout;
    topRow->setSpacing(10);

    auto *tcpGroup = new QGroupBox(QStringLiteral("TCP Connection (Plugin)"), contentWidget);
    auto *tcpGrid = new QGridLayout(tcpGroup);
    tcpGrid->setContentsMargins(10, 2, 10, 2);
    tcpGrid->setVerticalSpacing(3);
    tcpGrid->setColumnStretch(1, 1);

    tcpGrid->addWidget(makeBoldLabel(QStringLiteral("Local IP:"), tcpGroup), 0, 0);
    tcpGrid->addWidget(new QLabel(QStringLiteral("127.0.0.1"), tcpGroup), 0, 1);

    tcpGrid->addWidget(makeBoldLabel(QStringLiteral("Port:"), tcpGroup), 1, 0);
    auto *portRow = new QHBoxLayout;
    tcpPortSpin = new QSpinBox(tcpGroup);
    // Port 0 is left out because binding to it lets the system pick a port. The top value, 65535,
    // is the largest that survives the cast to quint16 in restartTcpListener.
    tcpPortSpin->setRange(1, 65535);
    tcpPortSpin->setButtonSymbols(QAbstractSpinBox::NoButtons);
    tcpPortSpin->setFixedWidth(envInt("TNDL_PORTW", 95));
    portRow->addWidget(tcpPortSpin);
    portRow->addSpacing(4);
    resetTcpButton = new QPushButton(QStringLiteral("Reset"), tcpGroup);
    portRow->addWidget(resetTcpButton);
    portRow->addStretch(1);
    tcpGrid->addLayout(portRow, 1, 1);

    // One width for both status badges and both selectors keeps the fields of the two groups
    // equally wide.
    const int topWidth = envInt("TNDL_TW", 160);

    tcpGrid->addWidget(makeBoldLabel(QStringLiteral("Status:"), tcpGroup), 2, 0);
    tcpStatusLabel = makeBadgeLabel(tcpGroup, topWidth);
    tcpGrid->addWidget(tcpStatusLabel, 2, 1);

    tcpGrid->addWidget(makeBoldLabel(QStringLiteral("Input:"), tcpGroup), 3, 0);
    inputFormatCombo = new QComboBox(tcpGroup);
    // The item data carries the choice, so the label can be reworded without changing the number
    // behind it.
    inputFormatCombo->addItem(QStringLiteral("Decimal (123.45)"), 0);
    inputFormatCombo->addItem(QStringLiteral("Hexadecimal (64-bit)"), 1);
    inputFormatCombo->setFixedWidth(topWidth);
    tcpGrid->addWidget(inputFormatCombo, 3, 1);

    topRow->addWidget(tcpGroup);

    auto *arrow = new QLabel(QStringLiteral("⇄"), contentWidget);
    arrow->setAlignment(Qt::AlignCenter);
    arrow->setStyleSheet(QStringLiteral("font-size: 26pt; color: #4d90fe; font-weight: bold;"));
    topRow->addWidget(arrow);

    auto *destGroup = new QGroupBox(QStringLiteral("Output destination"), contentWidget);
    auto *destGrid = new QGridLayout(destGroup);
    destGrid->setContentsMargins(10, 2, 10, 2);
    destGrid->setVerticalSpacing(6);
    destGrid->setColumnStretch(1, 1);

    destGrid->addWidget(makeBoldLabel(QStringLiteral("Send to:"), destGroup), 0, 0);
    destinationCombo = new QComboBox(destGroup);
    destinationCombo->setFixedWidth(topWidth);
    // applyDestination uses the destination number as the page index, so these numbers must follow
    // the order in buildPages. The apply methods compare with the same numbers: MQTT is 2, its
    // page is the third one added, and applyMqttConfig enables the publisher only for 2.
    destinationCombo->addItem(QStringLiteral("Modbus TCP Slave"), 0);
    destinationCombo->addItem(QStringLiteral("Modbus RTU (serial)"), 1);
    destinationCombo->addItem(QStringLiteral("MQTT publish"), 2);
    destinationCombo->addItem(QStringLiteral("OPC UA server"), 3);
    destinationCombo->addItem(QStringLiteral("Siemens S7 (PLC)"), 4);
    destinationCombo->addItem(QStringLiteral("REST API (HTTP)"), 5);
    destGrid->addWidget(destinationCombo, 0, 1);

    destGrid->addWidget(makeBoldLabel(QStringLiteral("Status:"), destGroup), 1, 0);
    destStatusLabel = makeBadgeLabel(destGroup, topWidth);
    destGrid->addWidget(destStatusLabel, 1, 1);

    topRow->addWidget(destGroup);
    topRow->addStretch(1);
    content->addLayout(topRow);
}

// The stack must exist before buildPages runs, since the pages are created as its children and
// added to it.
void MainWindow::buildPageStack(QVBoxLayout *content)
{
    pageStack = new QStackedWidget(contentWidget);
    pageStack->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    buildPages();
    content->addWidget(pageStack);
}

void MainWindow::buildTestAndLog(QVBoxLayout *content)
{
    auto *testGroup = new QGroupBox(QStringLiteral("Test"), contentWidget);
    auto *testLayout = new QHBoxLayout(testGroup);
    testLayout->setContentsMargins(10, 3, 10, 3);
    testLayout->addWidget(makeBoldLabel(QStringLiteral("Test value:"), testGroup));
    testValueEdit = new QLineEdit(QStringLiteral("123.45"), testGroup);
    testLayout->addWidget(testValueEdit, 1);
    testButton = new QPushButton(QStringLiteral("Test (send to output)"), testGroup);
    testButton->setObjectName(QStringLiteral("accent"));
    testLayout->addWidget(testButton);
    content->addWidget(testGroup);

    auto *logButtonRow = new QHBoxLayout;
    logButtonRow->addStretch(1);
    showLogButton = new QPushButton(QStringLiteral("Show log"), contentWidget);
    logButtonRow->addWidget(showLogButton);
    content->addLayout(logButtonRow);

    logGroup = new QGroupBox(QStringLiteral("Log"), contentWidget);
    auto *logLayout = new QVBoxLayout(logGroup);
    logLayout->setContentsMargins(10, 3, 10, 3);
    logLayout->setSpacing(5);
    logView = new QPlainTextEdit(logGroup);
    logView->setReadOnly(true);
    logView->setMaximumBlockCount(maxLogLines);
    // Room for five lines plus 12 pixels: a line spacing of 16 gives 5 * 16 + 12 = 92. It is
    // worked out once from the font the view has now, so a later font change does not alter the
    // height.
    logView->setFixedHeight(QFontMetrics(logView->font()).lineSpacing() * 5 + 12);
    logLayout->addWidget(logView);
    auto *logButtons = new QHBoxLayout;
    logButtons->addStretch(1);
    copyLogButton = new QPushButton(QStringLiteral("Copy"), logGroup);
    logButtons->addWidget(copyLogButton);
    clearLogButton = new QPushButton(QStringLiteral("Clear"), logGroup);
    logButtons->addWidget(clearLogButton);
    logLayout->addLayout(logButtons);
    // A hidden group takes no room in the layout, yet logView exists from here on and can take
    // lines before it is first shown.
    logGroup->setVisible(false);
    content->addWidget(logGroup);
}

void MainWindow::buildScrollArea()
{
    auto *scroll = new QScrollArea(this);
    scroll->setWidget(contentWidget);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // With both bars off, no width or height is lost to them. The content follows the size of the
    // viewport but does not shrink below its own minimum.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setCentralWidget(scroll);

    // Moving the content into the scroll area applies the style sheet again, and its
    // combo-box max-width replaces the maximum of the fixed widths set so far.
    const QList<QComboBox *> combos = contentWidget->findChildren<QComboBox *>();
    // setFixedWidth sets minimum and maximum alike, so the surviving minimum tells what the
    // maximum was: 160 for the two selectors at the top. A combo box with no minimum set would
    // report 0 and be squeezed to nothing, so the page selectors need the widths from
    // applyPageWidths.
    for (QComboBox *combo : combos)
        combo->setMaximumWidth(combo->minimumWidth());
}
