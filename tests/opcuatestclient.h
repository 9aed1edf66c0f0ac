#pragma once

// What the tests' own open62541 clients share.

#include <QByteArray>
#include <QEventLoop>
#include <QMetaObject>
#include <QString>
#include <QTimer>

#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>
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

inline QString fromUa(const UA_String &s)
{
    return QString::fromUtf8(reinterpret_cast<const char *>(s.data), static_cast<qsizetype>(s.length));
}

// One readable text per value, so that a null String and an empty one differ.
inline QString describeValue(const UA_Variant &v)
{
    if (UA_Variant_isEmpty(&v))
        return QStringLiteral("empty");
    if (!UA_Variant_isScalar(&v))
        return QStringLiteral("array");
    if (v.type == &UA_TYPES[UA_TYPES_DOUBLE])
        return QStringLiteral("Double ") + QString::number(*static_cast<UA_Double *>(v.data), 'g', 17);
    if (v.type == &UA_TYPES[UA_TYPES_UINT32])
        return QStringLiteral("UInt32 ") + QString::number(*static_cast<UA_UInt32 *>(v.data));
    if (v.type == &UA_TYPES[UA_TYPES_STRING]) {
        const auto *s = static_cast<UA_String *>(v.data);
        if (!s->data)
            return QStringLiteral("String null");
        return QStringLiteral("String \"") + fromUa(*s) + QLatin1Char('"');
    }
    return QStringLiteral("other type ") + QString::fromUtf8(v.type->typeName);
}

// The value of ns=1;s=<name> as describeValue gives it, or the status's name.
// It blocks: call it through beside().
inline QString readValueText(UA_Client *client, const QString &name)
{
    QByteArray utf8 = name.toUtf8();
    UA_NodeId id;
    UA_NodeId_init(&id);
    id.namespaceIndex = 1;
    id.identifierType = UA_NODEIDTYPE_STRING;
    id.identifier.string.length = static_cast<size_t>(utf8.size());
    id.identifier.string.data = reinterpret_cast<UA_Byte *>(utf8.data());
    UA_Variant value;
    UA_Variant_init(&value);
    const UA_StatusCode status = UA_Client_readValueAttribute(client, id, &value);
    const QString text =
        status == UA_STATUSCODE_GOOD ? describeValue(value) : QString::fromUtf8(UA_StatusCode_name(status));
    UA_Variant_clear(&value);
    return text;
}
