#pragma once

#include <QObject>
#include <QQueue>
#include <QString>

class QEventLoop;

namespace QKeychain {
class Job;
}

// Secrets in the user's own credential store (the secret service on Linux, the
// credential vault on Windows) instead of the settings file. Writes and removals
// run one at a time in the order asked, without blocking the caller.
class CredentialStore : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CredentialStore)

public:
    enum class ReadStatus { Found, NotFound, Failed };
    struct ReadResult
    {
        ReadStatus status = ReadStatus::NotFound;
        QString text;
        QString error; // the store's own words when status is Failed
    };

    explicit CredentialStore(const QString &service, QObject *parent = nullptr);
    ~CredentialStore() override;

    // Asks for the entry without waiting; readFinished brings the answer,
    // however late it comes. One read at a time.
    void startRead(const QString &key);
    bool isReading() const { return reading != nullptr; }
    // Runs a local event loop until the answer of startRead has come, at most timeoutMs.
    bool waitForRead(int timeoutMs);

    void write(const QString &key, const QString &text);
    void remove(const QString &key);

    bool isIdle() const;
    // Runs a local event loop until the queued writes are done, at most timeoutMs.
    bool waitForPending(int timeoutMs);

signals:
    // A write that the store refused; error is the store's own text.
    void writeFailed(const QString &error);
    // A removal that the store refused: the entry is still there.
    void removeFailed(const QString &error);
    void readFinished(const QString &key, const CredentialStore::ReadResult &result);

private:
    struct Request
    {
        bool remove = false;
        QString key;
        QString text;
    };

    void enqueue(Request request);
    void startNext();
    void onJobFinished(QKeychain::Job *job);

    QString service;
    QQueue<Request> queue;
    QKeychain::Job *running = nullptr;
    QKeychain::Job *reading = nullptr;
    QEventLoop *drainLoop = nullptr;
    QEventLoop *readLoop = nullptr;
};
