#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// Two linked pseudo terminals made by socat, standing in for a serial line:
// what is written to one end is read from the other.
class ModbusPtyPair
{
public:
    ModbusPtyPair();
    ~ModbusPtyPair();

    // Starts socat and waits until both ends exist.
    bool open();
    QString slaveEnd() const { return slavePath; }
    QString masterEnd() const { return masterPath; }
    QString error() const { return lastError; }

private:
    QTemporaryDir dir;
    QProcess socat;
    QString slavePath;
    QString masterPath;
    QString lastError;
};
