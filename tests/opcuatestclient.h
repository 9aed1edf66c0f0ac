#pragma once

// What the tests' own open62541 clients share.

#include <QEventLoop>
#include <QMetaObject>
#include <QTimer>

#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <open62541/plugin/log_stdout.h>

#include <cstring>
#include <future>

// Runs a blocking client call on a worker thread while this thread turns the
// event loop that serves the endpoints under test, which live on it.
template <typename F>
auto beside(F work) -> decltype(work())
{
    QEventLoop loop;
    auto done = std::async(std::launch::async, [&] {
        auto result = work();
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
        return result;
    });
    // The client gives up after its own 5 s time-out in any case.
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    loop.exec();
    return done.get();
}

// open62541's client defaults, logging only from the given level up.
inline void setClientDefaults(UA_ClientConfig &config, UA_LogLevel level)
{
    std::memset(&config, 0, sizeof config);
    config.logging = UA_Log_Stdout_new(level);
    UA_ClientConfig_setDefault(&config);
}
