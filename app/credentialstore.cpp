/*
 * Runs QKeychain's asynchronous jobs on two independent paths. Writes and removals go through a
 * queue: enqueue starts a job if none runs, and onJobFinished starts the next, so requests start
 * in the order they were made. Reads bypass that queue and report through readFinished. Each wait
 * function runs a nested event loop and publishes its address in a member, through which the
 * matching finished handler ends it early.
 */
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
    if (reading)
        reading->disconnect(this);
}

namespace {

CredentialStore::ReadResult resultOf(QKeychain::Job *job)
{
    CredentialStore::ReadResult result;
    if (job->error() == QKeychain::NoError) {
        result.status = CredentialStore::ReadStatus::Found;
        // The downcast holds because startRead, the only caller, passes a ReadPasswordJob.
        result.text = static_cast<QKeychain::ReadPasswordJob *>(job)->textData();
    } else if (job->error() == QKeychain::EntryNotFound) {
        result.status = CredentialStore::ReadStatus::NotFound;
    } else {
        result.status = CredentialStore::ReadStatus::Failed;
        result.error = job->errorString();
    }
    return result;
}

} // namespace

void CredentialStore::startRead(const QString &key)
{
    if (reading)
        return;
    // Deletes itself when done, however late that is.
    auto *job = new QKeychain::ReadPasswordJob(service);
    job->setKey(key);
    job->setInsecureFallback(false);
    reading = job;
    connect(job, &QKeychain::Job::finished, this, [this, key](QKeychain::Job *done) {
        // Cleared before the emit, so that a slot of readFinished can start the next read at once.
        reading = nullptr;
        const ReadResult result = resultOf(done);
        // quit only asks the loop to end; slots connected directly to readFinished still run
        // before waitForRead returns.
        if (readLoop)
            readLoop->quit();
        emit readFinished(key, result);
    });
    job->start();
}

bool CredentialStore::waitForRead(int timeoutMs)
{
    if (!reading)
        return true;
    QEventLoop loop;
    // With the loop as context, a timeout that outlives the wait is dropped instead of reaching a
    // destroyed loop.
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    readLoop = &loop;
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    readLoop = nullptr;
    // False after a timeout means the answer is still outstanding; the job is not cancelled and
    // can still bring readFinished later.
    return !reading;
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
    // The request is gone by now, so the job's own type tells a removal from a write.
    const bool removing = qobject_cast<QKeychain::DeletePasswordJob *>(job) != nullptr;
    const QKeychain::Error error = job->error();
    running = nullptr;
    // Removing an entry that is not there has reached its goal.
    if (error != QKeychain::NoError && !(removing && error == QKeychain::EntryNotFound)) {
        if (removing)
            emit removeFailed(job->errorString());
        else
            emit writeFailed(job->errorString());
    }
    startNext();
    // Asked after startNext, which sets running again while requests are left: with three queued,
    // the loop ends after the third. A failed job does not hold up the rest.
    if (drainLoop && isIdle())
        drainLoop->quit();
}
