#include "opcuaserver.h"

#include "listenrights.h"
#include "numericfilter.h"

#include <QByteArray>
#include <QTimer>
#include <QtDebug>

#include <open62541/server.h>
#include <open62541/server_config_default.h>

#include <cstdarg>

namespace {

constexpr int IterateIntervalMs = 20;
constexpr UA_UInt16 ServerNamespace = 1;

// The library's own logger prints to stdout. Its errors are developer traces,
// so they go to qWarning; everything below is routine chatter (every start
// warns about the unencrypted minimal configuration) and is dropped.
void forwardLibraryLog(void *, UA_LogLevel level, UA_LogCategory, const char *msg, va_list args)
{
    if (level < UA_LOGLEVEL_ERROR)
        return;
    UA_String text = UA_STRING_NULL;
    va_list copy;
    va_copy(copy, args);
    const UA_StatusCode status = UA_String_vformat(&text, msg, copy);
    va_end(copy);
    if (status == UA_STATUSCODE_GOOD)
        qWarning("open62541: %.*s", static_cast<int>(text.length), reinterpret_cast<const char *>(text.data));
    UA_String_clear(&text);
}

void quietLibraryLog(UA_Server *server)
{
    UA_Logger *logger = UA_Server_getConfig(server)->logging;
    // The logger object is shared with the event loop, so it is changed in place;
    // its clear function (which frees it) stays the library's.
    if (logger) {
        logger->log = forwardLibraryLog;
        logger->context = nullptr;
    }
}

// Keeps the UTF-8 bytes alive for as long as the library may read them.
struct Utf8String
{
    Q_DISABLE_COPY_MOVE(Utf8String)
    explicit Utf8String(const QString &text)
        : bytes(text.toUtf8())
    {
        value.length = static_cast<size_t>(bytes.size());
        // A zero length with a non-null pointer is an empty String, not a null one.
        value.data = bytes.isEmpty() ? static_cast<UA_Byte *>(UA_EMPTY_ARRAY_SENTINEL)
                                     : reinterpret_cast<UA_Byte *>(bytes.data());
    }
    QByteArray bytes;
    UA_String value;
};

UA_NodeId variableId(Utf8String &name)
{
    UA_NodeId id;
    UA_NodeId_init(&id);
    id.namespaceIndex = ServerNamespace;
    id.identifierType = UA_NODEIDTYPE_STRING;
    id.identifier.string = name.value;
    return id;
}

UA_StatusCode addVariable(UA_Server *server, const QString &name, void *value, const UA_DataType *type)
{
    Utf8String utf8(name);
    UA_VariableAttributes attr = UA_VariableAttributes_default;
    UA_Variant_setScalar(&attr.value, value, type);
    attr.displayName.locale = UA_STRING(const_cast<char *>("en-US"));
    attr.displayName.text = utf8.value;
    attr.dataType = type->typeId;
    attr.accessLevel = UA_ACCESSLEVELMASK_READ | UA_ACCESSLEVELMASK_WRITE;

    UA_QualifiedName browseName;
    browseName.namespaceIndex = ServerNamespace;
    browseName.name = utf8.value;

    return UA_Server_addVariableNode(server, variableId(utf8), UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER),
                                     UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES), browseName,
                                     UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATAVARIABLETYPE), attr, nullptr, nullptr);
}

void writeScalar(UA_Server *server, const QString &name, void *value, const UA_DataType *type)
{
    Utf8String utf8(name);
    UA_Variant variant;
    UA_Variant_setScalar(&variant, value, type);
    UA_Server_writeValue(server, variableId(utf8), variant);
}

} // namespace

OpcUaServer::OpcUaServer(QObject *parent)
    : QObject(parent)
    , iterateTimer(new QTimer(this))
{
    connect(iterateTimer, &QTimer::timeout, this, &OpcUaServer::iterate);
}

OpcUaServer::~OpcUaServer()
{
    stop();
}

bool OpcUaServer::configure(const OpcUaConfig &config)
{
    stop();
    cfg = config;
    if (!cfg.enabled) {
        emit logMessage(QStringLiteral("OPC UA: disabled."));
        return false;
    }

    UA_Server *fresh = UA_Server_new();
    if (!fresh) {
        emit logMessage(QStringLiteral("OPC UA: server allocation failed."));
        return false;
    }
    quietLibraryLog(fresh);
    UA_ServerConfig_setMinimal(UA_Server_getConfig(fresh), cfg.port, nullptr);

    // The variables start with what the endpoint last handled, before any
    // client can read them: a restart must not serve a value nobody sent.
    UA_Double value = lastNumber;
    addVariable(fresh, cfg.node, &value, &UA_TYPES[UA_TYPES_DOUBLE]);
    Utf8String received(lastText.value_or(QString()));
    UA_String text = lastText ? received.value : UA_STRING_NULL;
    addVariable(fresh, cfg.node + QStringLiteral(".Text"), &text, &UA_TYPES[UA_TYPES_STRING]);
    if (cfg.counterEnabled) {
        UA_UInt32 count = counter;
        addVariable(fresh, cfg.node + QStringLiteral(".Counter"), &count, &UA_TYPES[UA_TYPES_UINT32]);
    }

    const UA_StatusCode status = UA_Server_run_startup(fresh);
    if (status != UA_STATUSCODE_GOOD) {
        const QString line = QStringLiteral("OPC UA: failed to start on port %1 (%2)")
                                 .arg(QString::number(cfg.port), QString::fromUtf8(UA_StatusCode_name(status)));
        emit logMessage(ListenRights::withHint(line, cfg.port));
        UA_Server_delete(fresh);
        return false;
    }

    server = fresh;
    running = true;
    iterateTimer->start(IterateIntervalMs);
    emit runningChanged(true);
    emit logMessage(QStringLiteral("OPC UA: server on opc.tcp://<host>:%1  (node \"%2\")")
                        .arg(QString::number(cfg.port), cfg.node));
    return true;
}

void OpcUaServer::updateValue(const QString &text)
{
    if (!server)
        return;

    bool numeric = false;
    UA_Double value = normalizeNumericText(text).toDouble(&numeric);
    if (numeric) {
        writeScalar(server, cfg.node, &value, &UA_TYPES[UA_TYPES_DOUBLE]);
        lastNumber = value;
    }
    lastText = text;

    Utf8String received(text);
    writeScalar(server, cfg.node + QStringLiteral(".Text"), &received.value, &UA_TYPES[UA_TYPES_STRING]);

    if (cfg.counterEnabled) {
        ++counter;
        UA_UInt32 count = counter;
        writeScalar(server, cfg.node + QStringLiteral(".Counter"), &count, &UA_TYPES[UA_TYPES_UINT32]);
    }

    emit logMessage(QStringLiteral("OPC UA: node \"%1\" updated (\"%2\").").arg(cfg.node, text));
}

void OpcUaServer::iterate()
{
    if (server)
        UA_Server_run_iterate(server, false);
}

void OpcUaServer::stop()
{
    iterateTimer->stop();
    if (server) {
        // The shutdown turns the library's event loop until every connection is
        // closed, and each turn sleeps until a timer is due (100 ms and more):
        // half a second on the GUI thread for every reconfigure. A 1 ms timer
        // keeps those turns short.
        UA_Server_addRepeatedCallback(server, [](UA_Server *, void *) {}, nullptr, 1.0, nullptr);
        UA_Server_run_shutdown(server);
        UA_Server_delete(server);
        server = nullptr;
    }
    if (running) {
        running = false;
        emit runningChanged(false);
    }
}
