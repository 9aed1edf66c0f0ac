/*
 * Checks that FileLimit::raiseToHardLimit() brings the soft open-file limit up to the hard one and
 * leaves the hard one as it was. One row starts from a lowered soft limit, the other from one
 * already at the hard limit, where the call must succeed although nothing is left to raise.
 */
#include "filelimit.h"

#include <QtTest>

#include <sys/resource.h>

class TestFileLimit : public QObject
{
    Q_OBJECT

private slots:
    void raisesSoftToHard_data();
    void raisesSoftToHard();
};

void TestFileLimit::raisesSoftToHard_data()
{
    QTest::addColumn<bool>("lowerFirst");

    QTest::addRow("soft below hard") << true;
    QTest::addRow("soft already at hard") << false;
}

void TestFileLimit::raisesSoftToHard()
{
    QFETCH(bool, lowerFirst);

    rlimit before {};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &before), 0);
    // setrlimit() refuses a soft limit above the hard one.
    if (before.rlim_max < 64)
        QSKIP("hard open-file limit too low to lower the soft one");
    // Lowering the soft limit is allowed to everyone; raising it back is what
    // is under test.
    rlimit lowered = before;
    lowered.rlim_cur = lowerFirst ? 64 : before.rlim_max;
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

    QString error;
    QVERIFY2(FileLimit::raiseToHardLimit(&error), qPrintable(error));
    rlimit after {};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &after), 0);
    QCOMPARE(after.rlim_max, before.rlim_max);
    QCOMPARE(after.rlim_cur, before.rlim_max);
    QVERIFY(error.isEmpty());
}

QTEST_GUILESS_MAIN(TestFileLimit)
#include "tst_filelimit.moc"
