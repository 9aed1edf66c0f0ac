#include "credentialstore.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <qt6keychain/keychain.h>

CredentialStore::CredentialStore(const QString &service, QObject *parent)
    : QObject(parent)
    , service(service)
{
    // A password typed just before "Quit" must not be lost with the event loop.
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this,
            [this] { waitForPending(3000); });
}

CredentialStore::~CredentialStore()
{
    // A job still running finishes on its own and deletes itself; it must not
    // call back into a destroyed store.
    if (running)
        running->disconnect(this);
}

CredentialStore::ReadResult CredentialStore::read(const QString &key, int timeoutMs)
{
    ReadResult result;
    result.status = ReadStatus::Failed;
    result.error = QStringLiteral("no answer within %1 ms").arg(timeoutMs);

    // No parent: a job that answers after the timeout deletes itself when done.
    auto *job = new QKeychain::ReadPasswordJob(service);
    job->setKey(key);
    job->setInsecureFallback(false);

    QEventLoop loop;
    connect(job, &QKeychain::Job::finished, &loop, [&result, &loop, job] {
        if (job->error() == QKeychain::NoError) {
            result.status = ReadStatus::Found;
            result.text = job->textData();
            result.error.clear();
        } else if (job->error() == QKeychain::EntryNotFound) {
            result.status = ReadStatus::NotFound;
            result.error.clear();
        } else {
            result.error = job->errorString();
        }
        loop.quit();
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    job->start();
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    return result;
}

void CredentialStore::write(const QString &key, const QString &text)
{
    enqueue({false, key, text});
}

void CredentialStore::remove(const QString &key)
{
    enqueue({true, key, QString()});
}

bool CredentialStore::isIdle() const
{
    return !running && queue.isEmpty();
}

bool CredentialStore::waitForPending(int timeoutMs)
{
    if (isIdle())
        return true;
    QEventLoop loop;
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    drainLoop = &loop;
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    drainLoop = nullptr;
    return isIdle();
}

void CredentialStore::enqueue(Request request)
{
    queue.enqueue(std::move(request));
    if (!running)
        startNext();
}

void CredentialStore::startNext()
{
    if (queue.isEmpty())
        return;
    const Request request = queue.dequeue();
    QKeychain::Job *job = nullptr;
    if (request.remove) {
        job = new QKeychain::DeletePasswordJob(service);
    } else {
        auto *writeJob = new QKeychain::WritePasswordJob(service);
        writeJob->setTextData(request.text);
        job = writeJob;
    }
    job->setKey(request.key);
    // Never let the library fall back to keeping the secret in a plain settings file.
    job->setInsecureFallback(false);
    running = job;
    connect(job, &QKeychain::Job::finished, this, &CredentialStore::onJobFinished);
    job->start();
}

void CredentialStore::onJobFinished(QKeychain::Job *job)
{
    const bool removing = qobject_cast<QKeychain::DeletePasswordJob *>(job) != nullptr;
    const QKeychain::Error error = job->error();
    running = nullptr;
    // Removing an entry that is not there has reached its goal.
    if (error != QKeychain::NoError && !(removing && error == QKeychain::EntryNotFound))
        emit writeFailed(job->errorString());
    startNext();
    if (drainLoop && isIdle())
        drainLoop->quit();
}
