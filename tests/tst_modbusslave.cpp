/*
 * Checks how a Modbus slave turns text values into 16-bit register words and serves them to a
 * separate master over loopback TCP or a pseudo-terminal pair. Most tests fill a ModbusConfig,
 * start the slave with it, pass text to writeValue, then compare three views of the result: the
 * valueWritten signal, the slave's lastValue and lastWords, and the words the master reads back.
 * Each test or data row gets a fresh slave from init, so the update counter and last value start
 * anew, while log gathers the slave's messages for exact comparison. A write needs a running
 * slave, so start comes before writeValue, and the restart tests call start again on the same
 * object to see what it carries over.
 */
#include "modbusmaster.h"
#include "modbuspty.h"
#include "modbusslave.h"

#include "testports.h"

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSerialPort>
#include <QTcpServer>
#include <QtTest>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>

#ifdef Q_OS_UNIX
#include <termios.h>
#endif

using Words = QList<quint16>;
// Lets a ModbusConfig travel inside a QVariant, which is how the config column of
// restartServesLastValue_data stores it. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(ModbusConfig)

namespace {

// These are the raw integers that ModbusConfig carries in regType, dataFormat and wordOrder, and
// that encodeWords takes as its format and order. Their values are part of what is tested, so
// renumbering one here changes which setting the slave receives.
constexpr int Holding = 0;
constexpr int Input = 1;
constexpr int Int16 = 0;
constexpr int Int32 = 1;
constexpr int Float32 = 2;
constexpr int Abcd = 0;
constexpr int Cdab = 1;

// The port fills %1 and the unit ID %2, so the arg calls must come in that order. Tests compare
// the whole log with this text, so a change to the slave's wording must be mirrored here.
const QString listening = QStringLiteral("Modbus: TCP slave listening on port %1 (unit ID %2)");

// The slave before a restart: a 32-bit float, high word first, from holding
// register 0, and the counter at 10.
ModbusConfig beforeRestart()
{
    ModbusConfig config;
    config.dataFormat = Float32;
    config.counterEnabled = true;
    config.counterAddress = 10;
    return config;
}

} // namespace

// Qt Test runs the private slots as tests, except init and cleanup, which it calls around each
// test and each data row. A slot ending in _data fills the table for the slot of the same name
// without that ending, so the two must be renamed together.
class TestModbusSlave : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void encodeWords_data();
    void encodeWords();
    void masterReadsWords_data();
    void masterReadsWords();
    void mapEndsAt511_data();
    void mapEndsAt511();
    void counterRunsAndWraps();
    void restartServesLastValue_data();
    void restartServesLastValue();
    void writeWhileStopped();
    void nonNumericTextIgnored_data();
    void nonNumericTextIgnored();
    void tcpPortInUse();
    void masterDisconnectLoggedOnce();
    void rtuMasterReads_data();
    void rtuMasterReads();
    void missingSerialPort();

private:
    // Starts the slave in TCP mode on a free port and connects `master` to it.
    bool startTcp(ModbusConfig config);

    // Both are owned here and replaced freely. The slave is created in init, while master stays
    // null until startTcp or a test makes one, so a test that skips startTcp must not use it
    // before then.
    std::unique_ptr<ModbusSlave> slave;
    std::unique_ptr<ModbusMaster> master;
    // Holds the slave's messages in the order they were emitted. Tests clear it just before the
    // step they check, so that an exact comparison covers that step alone.
    QStringList log;
    // The TCP port picked by the latest startTcp. Tests reuse it to restart the slave on the same
    // port or to connect further masters.
    quint16 port = 0;
};

// Runs before each data row as well as each plain test, so a counter or last value from one row
// can't leak into the next. The log is connected before any start, which means that messages about
// opening the port are caught too.
void TestModbusSlave::init()
{
    log.clear();
    slave = std::make_unique<ModbusSlave>();
    connect(slave.get(), &ModbusSlave::logMessage, this, [this](const QString &line) { log << line; });
}

void TestModbusSlave::cleanup()
{
    // The client goes before the server it is connected to. Either pointer may already be null, as
    // after a test that resets the slave itself, and reset accepts that.
    master.reset();
    slave.reset();
}

// Takes the configuration by value, so the mode and port set here do not reach the caller's copy.
// A test that restarts the slave with its own configuration must therefore set tcpPort from the
// port member first.
bool TestModbusSlave::startTcp(ModbusConfig config)
{
    port = freeLoopbackPort();
    config.mode = 0;
    config.tcpPort = port;
    // A port of 0 is treated as failure to find a free one, and the slave is then not started at
    // all. The stored master is left untouched on this path, so callers wrap the call in QVERIFY
    // before using it.
    if (port == 0 || !slave->start(config))
        return false;
    // The master addresses the same unit ID as the slave is given, so rows with an ID other than
    // the default still get answers.
    master = ModbusMaster::tcp(port, config.unitId);
    if (!master->connect()) {
        qWarning() << "master could not connect:" << master->error();
        return false;
    }
    return true;
}

void TestModbusSlave::encodeWords_data()
{
    QTest::addColumn<double>("scaled");
    QTest::addColumn<int>("format");
    QTest::addColumn<int>("order");
    QTest::addColumn<Words>("words");

    const double twoTo63 = std::ldexp(1.0, 63);
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // From here on a double rounds to single infinity; just below it, to the
    // largest single.
    const double singleOverflow = 0x1.ffffffp127;

    // Halves go away from zero on both sides: 2.5 becomes 3, and -2.5 becomes -3, which is 0xFFFD
    // in two's complement. Rounding half to even would give 2 and -2 instead.
    QTest::addRow("int16 half rounds away up") << 2.5 << Int16 << Abcd << Words{ 0x0003 };
    QTest::addRow("int16 half rounds away down") << -2.5 << Int16 << Abcd << Words{ 0xFFFD };
    // Integers outside the format keep their low bits: 65537 - 65536 = 1, and -32769 + 65536 =
    // 32767, or 0x7FFF. Nothing is clamped to the nearest limit.
    QTest::addRow("int16 wraps past 65535") << 65537.0 << Int16 << Abcd << Words{ 0x0001 };
    QTest::addRow("int16 wraps below -32768") << -32769.0 << Int16 << Abcd << Words{ 0x7FFF };
    QTest::addRow("int16 ignores word order") << 40000.0 << Int16 << Cdab << Words{ 0x9C40 };
    QTest::addRow("int32 ABCD") << 100000.0 << Int32 << Abcd << Words{ 0x0001, 0x86A0 };
    QTest::addRow("int32 CDAB") << 100000.0 << Int32 << Cdab << Words{ 0x86A0, 0x0001 };
    // The order 7 is neither constant, and it still yields the low word first. Only 0 selects the
    // high word first.
    QTest::addRow("int32 any other order is CDAB") << 100000.0 << Int32 << 7 << Words{ 0x86A0, 0x0001 };
    QTest::addRow("int32 wraps past 32 bits") << 4294967301.0 << Int32 << Abcd << Words{ 0x0000, 0x0005 };
    // The largest double below 2^63 is 2^63 - 1024, or 0x7FFFFFFFFFFFFC00, whose low 32 bits are
    // 0xFFFFFC00. It marks the upper end of the range in which wrapping still applies.
    QTest::addRow("int32 largest below 2^63") << std::nextafter(twoTo63, 0.0) << Int32 << Abcd
                                              << Words{ 0xFFFF, 0xFC00 };
    QTest::addRow("int32 -2^63") << -twoTo63 << Int32 << Abcd << Words{ 0x0000, 0x0000 };
    QTest::addRow("int16 2^63") << twoTo63 << Int16 << Abcd << Words{ 0x0000 };
    QTest::addRow("int32 2^63") << twoTo63 << Int32 << Abcd << Words{ 0x0000, 0x0000 };
    // This row and the -1e19 row tell "outside the 64-bit range gives zero" apart from plain
    // wrapping. Keeping the low 32 bits of 2^63 + 2048 would give 0x0800 in the low word, but
    // zeros are expected. For 2^63 itself both rules give zero, so that row alone would prove
    // nothing.
    QTest::addRow("int32 2^63 + 2048") << twoTo63 + 2048.0 << Int32 << Abcd << Words{ 0x0000, 0x0000 };
    QTest::addRow("int32 1e30") << 1e30 << Int32 << Abcd << Words{ 0x0000, 0x0000 };
    QTest::addRow("int32 -1e19") << -1e19 << Int32 << Abcd << Words{ 0x0000, 0x0000 };
    QTest::addRow("int16 infinity") << inf << Int16 << Abcd << Words{ 0x0000 };
    QTest::addRow("int32 -infinity") << -inf << Int32 << Abcd << Words{ 0x0000, 0x0000 };
    QTest::addRow("int32 NaN") << nan << Int32 << Abcd << Words{ 0x0000, 0x0000 };
    QTest::addRow("float ABCD") << 1.5 << Float32 << Abcd << Words{ 0x3FC0, 0x0000 };
    QTest::addRow("float CDAB") << 1.5 << Float32 << Cdab << Words{ 0x0000, 0x3FC0 };
    // 0.1 has no exact single form. The nearest one is 0x3DCCCCCD, while cutting off the extra
    // bits would end in 0xCCCC.
    QTest::addRow("float rounds to nearest") << 0.1 << Float32 << Abcd << Words{ 0x3DCC, 0xCCCD };
    // The sign bit of zero survives in the float format, so the high word is 0x8000 rather than 0.
    QTest::addRow("float negative zero") << -0.0 << Float32 << Abcd << Words{ 0x8000, 0x0000 };
    QTest::addRow("float largest single") << double(std::numeric_limits<float>::max()) << Float32 << Abcd
                                          << Words{ 0x7F7F, 0xFFFF };
    QTest::addRow("float just below overflow") << std::nextafter(singleOverflow, 0.0) << Float32 << Abcd
                                               << Words{ 0x7F7F, 0xFFFF };
    // The value lies exactly halfway between the largest single and 2^128. Ties go to the even
    // neighbour, which here means infinity, 0x7F800000.
    QTest::addRow("float overflows to infinity") << singleOverflow << Float32 << Abcd
                                                 << Words{ 0x7F80, 0x0000 };
    QTest::addRow("float 1e39") << 1e39 << Float32 << Abcd << Words{ 0x7F80, 0x0000 };
    QTest::addRow("float -1e39 CDAB") << -1e39 << Float32 << Cdab << Words{ 0x0000, 0xFF80 };
    QTest::addRow("float infinity") << inf << Float32 << Abcd << Words{ 0x7F80, 0x0000 };
    QTest::addRow("float NaN") << nan << Float32 << Abcd << Words{ 0x7FC0, 0x0000 };
}

void TestModbusSlave::encodeWords()
{
    QFETCH(double, scaled);
    QFETCH(int, format);
    QFETCH(int, order);
    QFETCH(Words, words);

    // Called on the class without a running slave, so these rows test the conversion apart from
    // parsing, scaling and the network.
    QCOMPARE(ModbusSlave::encodeWords(scaled, format, order), words);
}

void TestModbusSlave::masterReadsWords_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("scale");
    QTest::addColumn<int>("format");
    QTest::addColumn<int>("order");
    QTest::addColumn<int>("regType");
    QTest::addColumn<int>("startAddress");
    QTest::addColumn<bool>("counterEnabled");
    QTest::addColumn<int>("counterAddress");
    QTest::addColumn<double>("value");
    QTest::addColumn<Words>("words");
    // What the master reads from the start address on.
    QTest::addColumn<Words>("registers");

    // Covers the common case: holding registers from address 0 with the counter off. The words are
    // used twice, once as what the slave reports and once as what the master reads, so rows in
    // which the two differ have to be written out in full below.
    const auto row = [](const char *name, const QString &text, double scale, int format, int order,
                        double value, const Words &words) {
        QTest::addRow("%s", name) << text << scale << format << order << Holding << 0 << false << 10
                                  << value << words << words;
    };
    row("12.5 int16", QStringLiteral("12.5"), 1, Int16, Abcd, 12.5, { 0x000D });
    row("-2.5 int16", QStringLiteral("-2.5"), 1, Int16, Abcd, -2.5, { 0xFFFD });
    row("40000 int16", QStringLiteral("40000"), 1, Int16, Abcd, 40000, { 0x9C40 });
    // The scale is applied before rounding: 12.34 * 10 = 123.4, which rounds to 123, or 0x007B.
    // Rounding first would give 120. The reported value stays the unscaled 12.34.
    row("12.34 scaled by 10 int16", QStringLiteral("12.34"), 10, Int16, Abcd, 12.34, { 0x007B });
    row("100000 int32 ABCD", QStringLiteral("100000"), 1, Int32, Abcd, 100000, { 0x0001, 0x86A0 });
    row("100000 int32 CDAB", QStringLiteral("100000"), 1, Int32, Cdab, 100000, { 0x86A0, 0x0001 });
    row("-1 int32 ABCD", QStringLiteral("-1"), 1, Int32, Abcd, -1, { 0xFFFF, 0xFFFF });
    row("1.5 float ABCD", QStringLiteral("1.5"), 1, Float32, Abcd, 1.5, { 0x3FC0, 0x0000 });
    row("1.5 float CDAB", QStringLiteral("1.5"), 1, Float32, Cdab, 1.5, { 0x0000, 0x3FC0 });

    row("unit and decimal comma", QStringLiteral("12,5 °C"), 1, Int16, Abcd, 12.5, { 0x000D });
    // Letters are dropped and the remaining digits join up, so "1e3" is read as 13 and not as
    // 1000. Large numbers in these tables are therefore spelled out with all their zeros.
    row("exponent letter dropped", QStringLiteral("1e3"), 1, Int16, Abcd, 13, { 0x000D });
    row("2^63 int16", QStringLiteral("9223372036854775808"), 1, Int16, Abcd, std::ldexp(1.0, 63), { 0x0000 });
    row("beyond 2^63 int32", QStringLiteral("1000000000000000000000000000000"), 1, Int32, Abcd, 1e30,
        { 0x0000, 0x0000 });
    row("beyond -2^63 int32", QStringLiteral("-1000000000000000000000"), 1, Int32, Abcd, -1e21,
        { 0x0000, 0x0000 });
    row("beyond single range", QStringLiteral("1") + QString(39, QLatin1Char('0')), 1, Float32, Abcd, 1e39,
        { 0x7F80, 0x0000 });
    row("beyond negative single range", QStringLiteral("-1") + QString(39, QLatin1Char('0')), 1, Float32,
        Abcd, -1e39, { 0xFF80, 0x0000 });
    // The text itself fits a double at 1e308, so it is accepted. Only the scaling by 10 overflows
    // to infinity, which the integer format turns into 0.
    row("scaled beyond double range", QStringLiteral("1") + QString(308, QLatin1Char('0')), 10, Int16, Abcd,
        1e308, { 0x0000 });

    QTest::addRow("input registers") << QStringLiteral("100000") << 1.0 << Int32 << Abcd << Input << 100
                                     << false << 10 << 100000.0 << Words{ 0x0001, 0x86A0 }
                                     << Words{ 0x0001, 0x86A0 };
    // The value takes register 0 and the counter sits at 3, so the master reads four registers.
    // The two between them were never written and read as 0. The counter shows 1 after the first
    // write.
    QTest::addRow("counter after the value") << QStringLiteral("12.5") << 1.0 << Int16 << Abcd << Holding << 0
                                             << true << 3 << 12.5 << Words{ 0x000D }
                                             << Words{ 0x000D, 0x0000, 0x0000, 0x0001 };
    // The counter follows the value into the input registers rather than staying in the holding
    // ones. The value fills 7 and 8, and the counter at 9 comes directly after it.
    QTest::addRow("counter in input registers") << QStringLiteral("-1") << 1.0 << Int32 << Cdab << Input << 7
                                                << true << 9 << -1.0 << Words{ 0xFFFF, 0xFFFF }
                                                << Words{ 0xFFFF, 0xFFFF, 0x0001 };
    // The counter goes in last, so it wins the shared register.
    QTest::addRow("counter on a value register") << QStringLiteral("1.5") << 1.0 << Float32 << Abcd << Holding
                                                 << 20 << true << 21 << 1.5 << Words{ 0x3FC0, 0x0000 }
                                                 << Words{ 0x3FC0, 0x0001 };
    // The second word would land at 512, outside the map.
    QTest::addRow("second word dropped at 511") << QStringLiteral("100000") << 1.0 << Int32 << Abcd << Holding
                                                << 511 << false << 10 << 100000.0 << Words{ 0x0001, 0x86A0 }
                                                << Words{ 0x0001 };
}

void TestModbusSlave::masterReadsWords()
{
    QFETCH(QString, text);
    QFETCH(double, scale);
    QFETCH(int, format);
    QFETCH(int, order);
    QFETCH(int, regType);
    QFETCH(int, startAddress);
    QFETCH(bool, counterEnabled);
    QFETCH(int, counterAddress);
    QFETCH(double, value);
    QFETCH(Words, words);
    QFETCH(Words, registers);

    ModbusConfig config;
    config.unitId = 5;
    config.scale = scale;
    config.dataFormat = format;
    config.wordOrder = order;
    config.regType = regType;
    config.startAddress = startAddress;
    config.counterEnabled = counterEnabled;
    config.counterAddress = counterAddress;
    QVERIFY(startTcp(config));
    QVERIFY(slave->isRunning());
    QCOMPARE(log, QStringList{ listening.arg(port).arg(5) });

    // The spy is attached after the start, so the single signal counted below belongs to the write
    // alone.
    QSignalSpy written(slave.get(), &ModbusSlave::valueWritten);
    QVERIFY(slave->writeValue(text));
    QCOMPARE(written.count(), 1);
    QCOMPARE(written.at(0).at(0).toDouble(), value);
    QCOMPARE(written.at(0).at(1).value<Words>(), words);
    // lastValue keeps the parsed number before scaling, while lastWords holds the encoded words,
    // including any that found no register or were overwritten by the counter.
    QCOMPARE(slave->lastValue, value);
    QCOMPARE(slave->lastWords, words);
    // A successful write adds no message, so the listening line remains the only one.
    QCOMPARE(log.size(), 1);

    const ModbusMaster::Reply reply = master->read(regType, startAddress, int(registers.size()));
    QVERIFY2(reply.ok, qPrintable(reply.error));
    QCOMPARE(reply.words, registers);
    // The other table is never written.
    const ModbusMaster::Reply other = master->read(regType == Holding ? Input : Holding, startAddress,
                                                   int(registers.size()));
    QVERIFY2(other.ok, qPrintable(other.error));
    QCOMPARE(other.words, Words(registers.size(), 0));
}

void TestModbusSlave::mapEndsAt511_data()
{
    QTest::addColumn<int>("regType");
    QTest::addColumn<int>("order");
    QTest::addColumn<quint16>("first");

    // 100000 is 0x000186A0. Register 511 thus holds 0x0001 with the high word first and 0x86A0
    // with the low word first, showing that the word dropped is the second one sent, whichever
    // half of the number it is.
    QTest::addRow("holding ABCD") << Holding << Abcd << quint16(0x0001);
    QTest::addRow("input CDAB") << Input << Cdab << quint16(0x86A0);
}

void TestModbusSlave::mapEndsAt511()
{
    QFETCH(int, regType);
    QFETCH(int, order);
    QFETCH(quint16, first);

    ModbusConfig config;
    config.regType = regType;
    config.dataFormat = Int32;
    config.wordOrder = order;
    config.startAddress = 511;
    QVERIFY(startTcp(config));
    QVERIFY(slave->writeValue(QStringLiteral("100000")));
    // lastWords still has both words, although only the first one was stored in the map.
    QCOMPARE(slave->lastWords.size(), 2);

    ModbusMaster::Reply reply = master->read(regType, 511, 1);
    QVERIFY2(reply.ok, qPrintable(reply.error));
    QCOMPARE(reply.words, Words{ first });
    // The second word has no register to go to: the map ends at 511, and the
    // master hears so for anything beyond it.
    const QString illegal = QStringLiteral("Illegal data address");
    // This range begins inside the map and ends outside it. The whole read is refused, and the
    // master does not get a shortened reply.
    reply = master->read(regType, 511, 2);
    QVERIFY(!reply.ok);
    QCOMPARE(reply.error, illegal);
    reply = master->read(regType, 512, 1);
    QVERIFY(!reply.ok);
    QCOMPARE(reply.error, illegal);
}

void TestModbusSlave::counterRunsAndWraps()
{
    ModbusConfig config;
    config.dataFormat = Int16;
    config.counterEnabled = true;
    config.counterAddress = 10;
    QVERIFY(startTcp(config));

    // Gives -1 when the read fails. No register word can be negative, so a failed read can't pass
    // for a counter value.
    const auto counterWord = [this] {
        const ModbusMaster::Reply reply = master->read(Holding, 10, 1);
        return reply.ok ? int(reply.words.at(0)) : -1;
    };
    QVERIFY(slave->writeValue(QStringLiteral("7")));
    QCOMPARE(counterWord(), 1);
    QVERIFY(slave->writeValue(QStringLiteral("7")));
    QCOMPARE(counterWord(), 2);
    // Two writes have already been made, so this loop brings the total to 65535, the largest value
    // one register can hold. Going through real writes is needed because the counter is reached
    // only that way here.
    for (int n = 3; n <= 65535; ++n)
        QVERIFY(slave->writeValue(QStringLiteral("7")));
    QCOMPARE(counterWord(), 65535);
    QVERIFY(slave->writeValue(QStringLiteral("7")));
    // The 65536th write wraps the counter to 0, and the next one gives 1 again. Zero is not
    // skipped, so a counter of 0 does not prove that no value was ever written.
    QCOMPARE(counterWord(), 0);
    QVERIFY(slave->writeValue(QStringLiteral("7")));
    QCOMPARE(counterWord(), 1);
}

void TestModbusSlave::restartServesLastValue_data()
{
    // Before the restart the value is written three times.
    QTest::addColumn<QString>("value"); // empty: none written
    QTest::addColumn<ModbusConfig>("config");
    QTest::addColumn<Words>("words");   // the value's words after the restart
    QTest::addColumn<Words>("holding"); // registers 0 to 11
    QTest::addColumn<Words>("input");
    QTest::addColumn<QString>("why");   // the one line beside the listening line

    const ModbusConfig before = beforeRestart();
    // Each row changes only what it names in a copy of the settings used before the restart, so
    // its expected result comes down to that one change.
    const auto with = [&before](const std::function<void(ModbusConfig &)> &change) {
        ModbusConfig config = before;
        change(config);
        return config;
    };
    // Builds registers 0 to 11 with all but the listed ones at 0. Addresses must stay below 12.
    // Because the whole range is compared, a word left behind at an old address would make the row
    // fail.
    const auto registers = [](std::initializer_list<std::pair<int, quint16>> set) {
        Words words(12, 0);
        for (const auto &[address, word] : set)
            words[address] = word;
        return words;
    };
    const Words none(12, 0);

    // The 3 at register 10 is the count of the writes made before the restart. Restarting writes
    // the value into the registers again but does not count as a write.
    QTest::addRow("same settings") << QStringLiteral("1.5") << before << Words{ 0x3FC0, 0x0000 }
                                   << registers({ { 0, 0x3FC0 }, { 10, 3 } }) << none << QString();
    QTest::addRow("new start address")
        << QStringLiteral("1.5") << with([](ModbusConfig &c) { c.startAddress = 5; }) << Words{ 0x3FC0, 0x0000 }
        << registers({ { 5, 0x3FC0 }, { 10, 3 } }) << none << QString();
    QTest::addRow("input registers") << QStringLiteral("1.5") << with([](ModbusConfig &c) { c.regType = Input; })
                                     << Words{ 0x3FC0, 0x0000 } << none
                                     << registers({ { 0, 0x3FC0 }, { 10, 3 } }) << QString();
    QTest::addRow("low word first") << QStringLiteral("1.5") << with([](ModbusConfig &c) { c.wordOrder = Cdab; })
                                    << Words{ 0x0000, 0x3FC0 } << registers({ { 1, 0x3FC0 }, { 10, 3 } }) << none
                                    << QString();
    // The stored value is unscaled, so the new scale applies to it afresh: 1.5 * 10 = 15.
    // Converting the old float words would not give this.
    QTest::addRow("16-bit integer, scale 10") << QStringLiteral("1.5") << with([](ModbusConfig &c) {
        c.dataFormat = Int16;
        c.scale = 10.0;
    }) << Words{ 15 } << registers({ { 0, 15 }, { 10, 3 } }) << none << QString();
    QTest::addRow("counter off") << QStringLiteral("1.5")
                                 << with([](ModbusConfig &c) { c.counterEnabled = false; })
                                 << Words{ 0x3FC0, 0x0000 } << registers({ { 0, 0x3FC0 } }) << none << QString();
    // Wrapped, as the same value arriving now would be.
    QTest::addRow("too large for 16 bits") << QStringLiteral("100000")
                                           << with([](ModbusConfig &c) { c.dataFormat = Int16; })
                                           << Words{ 0x86A0 } << registers({ { 0, 0x86A0 }, { 10, 3 } }) << none
                                           << QStringLiteral("Modbus: the last value 100000 does not fit a 16-bit "
                                                             "integer (-32768 to 65535); the registers hold "
                                                             "0x86a0, as they would for a new value of it.");
    // 5000000000 is 0x12A05F200. Dropping the bits above 32 leaves 0x2A05F200, which is split into
    // 0x2A05 and 0xF200.
    QTest::addRow("too large for 32 bits") << QStringLiteral("5000000000")
                                           << with([](ModbusConfig &c) { c.dataFormat = Int32; })
                                           << Words{ 0x2A05, 0xF200 }
                                           << registers({ { 0, 0x2A05 }, { 1, 0xF200 }, { 10, 3 } }) << none
                                           << QStringLiteral("Modbus: the last value 5e+09 does not fit a 32-bit "
                                                             "integer (-2147483648 to 4294967295); the registers "
                                                             "hold 0x2a05 0xf200, as they would for a new value "
                                                             "of it.");
    // 1e38 fits a single, but 1e39 does not, so it is the scaling that causes the overflow. The
    // message then names both the value and its scaled form.
    QTest::addRow("too large for a float, scaled")
        << QStringLiteral("1") + QString(38, QLatin1Char('0')) << with([](ModbusConfig &c) { c.scale = 10.0; })
        << Words{ 0x7F80, 0x0000 } << registers({ { 0, 0x7F80 }, { 10, 3 } }) << none
        << QStringLiteral("Modbus: the last value 1e+38 (scaled: 1e+39) does not fit a 32-bit float; the registers "
                          "hold 0x7f80 0x0000, as they would for a new value of it.");
    // The empty text makes the test skip the writes before the restart. Both tables must then be
    // all zeros, the counter included, and lastWords must stay empty.
    QTest::addRow("no value yet") << QString() << before << Words() << none << none << QString();
}

// A restart (a retried port, any changed Modbus setting) serves the last value
// at once, laid out as now configured, with the counter as it stands.
void TestModbusSlave::restartServesLastValue()
{
    QFETCH(QString, value);
    QFETCH(ModbusConfig, config);
    QFETCH(Words, words);
    QFETCH(Words, holding);
    QFETCH(Words, input);
    QFETCH(QString, why);

    QVERIFY(startTcp(beforeRestart()));
    for (int i = 0; !value.isEmpty() && i < 3; ++i)
        QVERIFY(slave->writeValue(value));
    // Taken from the slave rather than from the row, so the check after the restart also works
    // when no value was written.
    const double lastValue = slave->lastValue;

    // The same port again: the old server must have let go of it.
    config.tcpPort = port;
    // Cleared while the first master is still connected, so a disconnect message caused by the
    // restart would show up in the comparison below.
    log.clear();
    QSignalSpy written(slave.get(), &ModbusSlave::valueWritten);
    QVERIFY(slave->start(config));
    QVERIFY(slave->isRunning());
    // Dropping the old master on the way is not reported, and nothing counts.
    QStringList expectedLog{ listening.arg(port).arg(1) };
    if (!why.isEmpty())
        expectedLog << why;
    QCOMPARE(log, expectedLog);
    QCOMPARE(written.count(), 0);
    QCOMPARE(slave->lastWords, words);
    QCOMPARE(slave->lastValue, lastValue);
    // The earlier connection ended with the old server, so a new client is needed to read the
    // registers.
    master = ModbusMaster::tcp(port);
    QVERIFY2(master->connect(), qPrintable(master->error()));
    ModbusMaster::Reply reply = master->read(Holding, 0, 12);
    QVERIFY2(reply.ok, qPrintable(reply.error));
    QCOMPARE(reply.words, holding);
    reply = master->read(Input, 0, 12);
    QVERIFY2(reply.ok, qPrintable(reply.error));
    QCOMPARE(reply.words, input);

    // A value right after the restart: the counter goes on from where it stood.
    if (!config.counterEnabled)
        return;
    QVERIFY(slave->writeValue(QStringLiteral("-2")));
    reply = master->read(config.regType, 10, 1);
    QVERIFY2(reply.ok, qPrintable(reply.error));
    // Three writes before the restart and one after it make 4. If there was no value before, this
    // is the first write and the counter is 1. The register is read from the table now configured,
    // since the restart may have moved it.
    QCOMPARE(reply.words, Words{ quint16(value.isEmpty() ? 1 : 4) });
}

void TestModbusSlave::writeWhileStopped()
{
    QSignalSpy written(slave.get(), &ModbusSlave::valueWritten);
    QVERIFY(!slave->isRunning());
    // A slave that was never started refuses the value silently: there is no message and no
    // signal, and lastValue and lastWords keep their initial state.
    QVERIFY(!slave->writeValue(QStringLiteral("5")));
    QVERIFY(log.isEmpty());
    QCOMPARE(written.count(), 0);
    QVERIFY(slave->lastWords.isEmpty());
    QCOMPARE(slave->lastValue, 0.0);

    ModbusConfig config;
    config.dataFormat = Int16;
    config.counterEnabled = true;
    config.counterAddress = 1;
    QVERIFY(startTcp(config));
    QVERIFY(slave->writeValue(QStringLiteral("5")));
    log.clear();

    slave->stop();
    QVERIFY(!slave->isRunning());
    QVERIFY(!slave->writeValue(QStringLiteral("6")));
    QVERIFY(log.isEmpty());
    // The one signal comes from the accepted 5, so the refused 6 raised none. Stopping also leaves
    // lastWords and lastValue as they were, which is what lets a later start serve them.
    QCOMPARE(written.count(), 1);
    QCOMPARE(slave->lastWords, Words{ 5 });
    QCOMPARE(slave->lastValue, 5.0);
    // stop closes the port at once.
    auto late = ModbusMaster::tcp(port);
    QVERIFY(!late->connect());

    // The refused write did not count.
    config.tcpPort = port;
    QVERIFY(slave->start(config));
    QVERIFY(slave->writeValue(QStringLiteral("7")));
    master = ModbusMaster::tcp(port);
    QVERIFY2(master->connect(), qPrintable(master->error()));
    const ModbusMaster::Reply reply = master->read(Holding, 0, 2);
    QVERIFY2(reply.ok, qPrintable(reply.error));
    // The second register is the counter: 5 was write one and 7 is write two. A 3 here would mean
    // that the refused 6 had been counted.
    QCOMPARE(reply.words, (Words{ 7, 2 }));
}

void TestModbusSlave::nonNumericTextIgnored_data()
{
    QTest::addColumn<QString>("text");

    QTest::addRow("letters") << QStringLiteral("abc");
    QTest::addRow("lone signs") << QStringLiteral("--");
    QTest::addRow("lone point") << QStringLiteral(".");
    QTest::addRow("empty") << QString();
    QTest::addRow("unit only") << QStringLiteral("°C");
    // The message must carry the text unchanged, quotes and percent sign included. The expected
    // line is joined with + rather than arg, so a % in the text can't be taken for a placeholder.
    QTest::addRow("quotes and percent") << QStringLiteral("say \"hi\" %");
    // A 1 followed by 400 zeros exceeds the double range of about 1.8e308, so the text is refused
    // as non-numeric. The 309-digit text in masterReadsWords_data still fits and is accepted.
    QTest::addRow("beyond double range") << QStringLiteral("1") + QString(400, QLatin1Char('0'));
}

void TestModbusSlave::nonNumericTextIgnored()
{
    QFETCH(QString, text);

    ModbusConfig config;
    config.dataFormat = Int16;
    config.counterEnabled = true;
    config.counterAddress = 1;
    QVERIFY(startTcp(config));
    // A valid value goes first, so that the registers, counter and last value hold something
    // nonzero that an ignored text could be seen to disturb.
    QVERIFY(slave->writeValue(QStringLiteral("1")));
    QSignalSpy written(slave.get(), &ModbusSlave::valueWritten);
    log.clear();

    QVERIFY(!slave->writeValue(text));
    QCOMPARE(log, QStringList{ QStringLiteral("Modbus: non-numeric value ignored: \"") + text + u'"' });
    QCOMPARE(written.count(), 0);
    QCOMPARE(slave->lastWords, Words{ 1 });
    QCOMPARE(slave->lastValue, 1.0);
    ModbusMaster::Reply reply = master->read(Holding, 0, 2);
    QVERIFY2(reply.ok, qPrintable(reply.error));
    QCOMPARE(reply.words, (Words{ 1, 1 }));

    // The counter did not move either.
    QVERIFY(slave->writeValue(QStringLiteral("3")));
    reply = master->read(Holding, 0, 2);
    QVERIFY2(reply.ok, qPrintable(reply.error));
    QCOMPARE(reply.words, (Words{ 3, 2 }));
}

void TestModbusSlave::tcpPortInUse()
{
    QTcpServer holder;
    // Port 0 lets the system pick a free one. The holder keeps listening on it, so the slave's own
    // attempt to listen there has to fail.
    QVERIFY(holder.listen(QHostAddress::LocalHost, 0));
    ModbusConfig config;
    config.tcpPort = holder.serverPort();

    QVERIFY(!slave->start(config));
    QVERIFY(!slave->isRunning());
    QCOMPARE(log.size(), 1);
    // The reason in parentheses comes from the system and varies, so the pattern only demands that
    // it is not empty.
    const QRegularExpression failure(QStringLiteral("^Modbus: failed to open TCP port %1 \\((.+)\\)$")
                                         .arg(config.tcpPort));
    QVERIFY2(failure.match(log.at(0)).hasMatch(), qPrintable(log.at(0)));
    QVERIFY(!slave->writeValue(QStringLiteral("1")));

    holder.close();
    // The same slave object starts normally once the port is free, so a failed start leaves
    // nothing behind that blocks a retry.
    QVERIFY(slave->start(config));
    QVERIFY(slave->isRunning());
}

void TestModbusSlave::masterDisconnectLoggedOnce()
{
    const QString line = QStringLiteral("Modbus: a master disconnected");
    QVERIFY(startTcp(ModbusConfig()));
    // A read proves the connection was taken up; connecting is not reported.
    QVERIFY(master->read(Holding, 0, 1).ok);
    QCOMPARE(log.count(line), 0);

    master->close();
    // The slave learns of the closed connection through its event loop. QTRY_COMPARE keeps that
    // loop running until the line appears or the wait times out, while a plain comparison could
    // look too early.
    QTRY_COMPARE(log.count(line), 1);

    auto second = ModbusMaster::tcp(port);
    QVERIFY2(second->connect(), qPrintable(second->error()));
    QVERIFY(second->read(Holding, 0, 1).ok);
    // Checked again after the second master has connected and read, so a repeated report of the
    // first disconnect would be noticed here.
    QCOMPARE(log.count(line), 1);
    second->close();
    QTRY_COMPARE(log.count(line), 2);

    // Masters that the slave drops itself on destruction are not reported.
    auto third = ModbusMaster::tcp(port);
    QVERIFY2(third->connect(), qPrintable(third->error()));
    QVERIFY(third->read(Holding, 0, 1).ok);
    const QStringList before = log;
    slave.reset();
    QCOMPARE(log, before);
}

void TestModbusSlave::rtuMasterReads_data()
{
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("parity");
    QTest::addColumn<int>("stopBits");
    QTest::addColumn<int>("unitId");
    QTest::addColumn<int>("regType");
    // The termios speed code of the baud rate.
    QTest::addColumn<int>("speed");

#ifdef Q_OS_UNIX
    // termios uses its own codes for speeds, which need not equal the baud numbers, so each row
    // carries both. Where termios is absent the codes are 0 and the speed checks are compiled out.
    const int b9600 = B9600, b19200 = B19200, b115200 = B115200;
#else
    const int b9600 = 0, b19200 = 0, b115200 = 0;
#endif
    // The rows differ in baud rate, parity, unit ID and table, and the last one also uses two stop
    // bits. A setting that the slave ignored in favour of a fixed value would fail in at least one
    // of them.
    QTest::addRow("9600 8N1 unit 1 holding") << 9600 << int(QSerialPort::NoParity) << 1 << 1 << Holding
                                             << b9600;
    QTest::addRow("19200 8E1 unit 17 input") << 19200 << int(QSerialPort::EvenParity) << 1 << 17 << Input
                                             << b19200;
    QTest::addRow("115200 8O2 unit 247 holding") << 115200 << int(QSerialPort::OddParity) << 2 << 247
                                                 << Holding << b115200;
}

void TestModbusSlave::rtuMasterReads()
{
    QFETCH(int, baud);
    QFETCH(int, parity);
    QFETCH(int, stopBits);
    QFETCH(int, unitId);
    QFETCH(int, regType);
    QFETCH(int, speed);

    ModbusPtyPair line;
    QVERIFY2(line.open(), qPrintable(line.error()));

    ModbusConfig config;
    // Mode 1 selects the serial line, where startTcp uses 0. This test starts the slave itself
    // because it needs a device path rather than a port number.
    config.mode = 1;
    config.serialPort = line.slaveEnd();
    config.baud = baud;
    config.dataBits = 8;
    config.parity = parity;
    config.stopBits = stopBits;
    config.unitId = unitId;
    config.regType = regType;
    config.dataFormat = Int32;
    config.counterEnabled = true;
    config.counterAddress = 2;
    QVERIFY(slave->start(config));
    QVERIFY(slave->isRunning());
    QCOMPARE(log, QStringList{ QStringLiteral("Modbus: RTU slave on %1 @ %2 baud (unit ID %3)")
                                   .arg(line.slaveEnd()).arg(baud).arg(unitId) });

    // A pty carries the bytes whatever the line settings, so the settings are
    // checked where the server opened its port.
    const auto *port = slave->findChild<QSerialPort *>();
    QVERIFY(port);
    QVERIFY(port->isOpen());
    QCOMPARE(port->portName(), line.slaveEnd());
    QCOMPARE(port->baudRate(), baud);
    QCOMPARE(int(port->dataBits()), 8);
    QCOMPARE(int(port->parity()), parity);
    QCOMPARE(int(port->stopBits()), stopBits);
#ifdef Q_OS_UNIX
    // What the device itself holds; a pty forces 8 bits without parity, so
    // those two are seen only through the port above.
    termios tio {};
    QCOMPARE(::tcgetattr(int(port->handle()), &tio), 0);
    QCOMPARE(int(::cfgetospeed(&tio)), speed);
    QCOMPARE(int(::cfgetispeed(&tio)), speed);
    // CSTOPB set means two stop bits and clear means one, so the flag must match the row in both
    // directions.
    QCOMPARE(bool(tio.c_cflag & CSTOPB), stopBits == 2);
#endif

    // The master takes parity as a letter, while the slave's configuration holds the QSerialPort
    // number, so the row's value is translated here.
    const char parityChar = parity == QSerialPort::EvenParity ? 'E'
                          : parity == QSerialPort::OddParity  ? 'O'
                                                              : 'N';
    master = ModbusMaster::rtu(line.masterEnd(), baud, parityChar, 8, stopBits, unitId);
    QVERIFY2(master->connect(), qPrintable(master->error()));
    QVERIFY(slave->writeValue(QStringLiteral("100000")));
    const ModbusMaster::Reply reply = master->read(regType, 0, 3);
    QVERIFY2(reply.ok, qPrintable(reply.error));
    // The value fills registers 0 and 1, and the counter at 2 stands at 1 after the single write.
    QCOMPARE(reply.words, (Words{ 0x0001, 0x86A0, 0x0001 }));

    // Another unit id on the same line gets no answer.
    auto stranger = ModbusMaster::rtu(line.masterEnd(), baud, parityChar, 8, stopBits, unitId == 1 ? 2 : 1);
    // Both masters use the same end of the line, so the first lets go of it before the second
    // opens it.
    master->close();
    QVERIFY2(stranger->connect(), qPrintable(stranger->error()));
    stranger->setResponseTimeout(300);
    // Silence is the expected outcome, so this read ends only when the response timeout set above
    // runs out.
    QVERIFY(!stranger->read(regType, 0, 3).ok);
    stranger->close();

    // Neither the master leaving the serial line nor the request for another unit is reported.
    // Only the start message is in the log.
    QCOMPARE(log.size(), 1);
}

void TestModbusSlave::missingSerialPort()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    ModbusConfig config;
    config.mode = 1;
    // The directory was just created and is empty, so the path is sure not to exist on any
    // machine.
    config.serialPort = dir.filePath(QStringLiteral("missing-tty"));

    QVERIFY(!slave->start(config));
    QVERIFY(!slave->isRunning());
    QCOMPARE(log.size(), 1);
    // A file path can hold characters with a meaning in patterns, such as a dot or a backslash, so
    // it is escaped to match literally.
    const QRegularExpression failure(QStringLiteral("^Modbus: failed to open serial port %1 \\((.+)\\)$")
                                         .arg(QRegularExpression::escape(config.serialPort)));
    QVERIFY2(failure.match(log.at(0)).hasMatch(), qPrintable(log.at(0)));
    QVERIFY(!slave->writeValue(QStringLiteral("1")));
}

// Runs the tests under a QCoreApplication, which supplies the event loop without needing a
// display. The moc file has to be included below because the Q_OBJECT class is defined in this
// source file and not in a header.
QTEST_GUILESS_MAIN(TestModbusSlave)
#include "tst_modbusslave.moc"
