#include "numericfilter.h"

#include <QtTest>

class TestNumericFilter : public QObject
{
    Q_OBJECT

private slots:
    void filter_data();
    void filter();
};

void TestNumericFilter::filter_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("filtered");
    QTest::addColumn<bool>("numeric");
    QTest::addColumn<double>("value");

    QTest::addRow("unit after comma") << QStringLiteral("12,5 °C") << QStringLiteral("12.5") << true << 12.5;
    // Comma and point count alike as separators and the first one stays, as a point: "-1.234,5"
    // gives -1.2345, not -1234.5.
    QTest::addRow("thousands point") << QStringLiteral("-1.234,5") << QStringLiteral("-1.2345") << true << -1.2345;
    QTest::addRow("exponent dropped") << QStringLiteral("1e3") << QStringLiteral("13") << true << 13.0;
    QTest::addRow("sign after letter") << QStringLiteral("a-7") << QStringLiteral("-7") << true << -7.0;
    QTest::addRow("second sign dropped") << QStringLiteral("+-3") << QStringLiteral("+3") << true << 3.0;
    QTest::addRow("trailing sign") << QStringLiteral("5-") << QStringLiteral("5") << true << 5.0;
    QTest::addRow("letters only") << QStringLiteral("abc") << QString() << false << 0.0;
    // The first sign survives even with no digit after it, so the output can be non-empty and
    // still fail to convert.
    QTest::addRow("lone sign") << QStringLiteral("--") << QStringLiteral("-") << false << 0.0;
    QTest::addRow("lone point") << QStringLiteral(".") << QStringLiteral(".") << false << 0.0;
    // QString compares null and empty as equal, so the expected QString() accepts either from the
    // filter.
    QTest::addRow("empty") << QString() << QString() << false << 0.0;
    QTest::addRow("several separators") << QStringLiteral("1.2.3,4") << QStringLiteral("1.234") << true << 1.234;
    QTest::addRow("blanks and controls") << QStringLiteral(" 4\t2\n") << QStringLiteral("42") << true << 42.0;
    // U+0661 U+0662 are Arabic-Indic one and two: kept by the filter; whether
    // they convert is QString::toDouble's decision (it does not).
    QTest::addRow("arabic-indic digits") << QString::fromUtf8("\xd9\xa1\xd9\xa2") << QString::fromUtf8("\xd9\xa1\xd9\xa2")
                                         << false << 0.0;
    QTest::addRow("arabic-indic beside ascii") << QString::fromUtf8("7\xd9\xa1") << QString::fromUtf8("7\xd9\xa1")
                                               << false << 0.0;
    // U+1D7CF MATHEMATICAL BOLD DIGIT ONE is a digit, but as a surrogate pair
    // each half is dropped on its own.
    QTest::addRow("surrogate pair digit") << QString::fromUtf8("4\xf0\x9d\x9f\x8f" "2") << QStringLiteral("42") << true
                                          << 42.0;
    QTest::addRow("superscript two is not Nd") << QString::fromUtf8("3\xc2\xb2") << QStringLiteral("3") << true << 3.0;
}

void TestNumericFilter::filter()
{
    QFETCH(QString, text);
    QFETCH(QString, filtered);
    QFETCH(bool, numeric);
    QFETCH(double, value);

    const QString out = normalizeNumericText(text);
    // Compared before the conversion, so a wrong filter result is reported as text and not as a
    // puzzling number.
    QCOMPARE(out, filtered);
    bool ok = false;
    const double v = out.toDouble(&ok);
    QCOMPARE(ok, numeric);
    // The 0.0 in rows that do not convert is a filler and is left uncompared.
    if (numeric)
        QCOMPARE(v, value);
}

QTEST_GUILESS_MAIN(TestNumericFilter)
#include "tst_numericfilter.moc"
