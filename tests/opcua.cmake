# The test client is open62541's own, from the same build as the server.
tandrel_add_test(NAME tst_opcuaserver SOURCES tst_opcuaserver.cpp
    LIBS tandrel_endpoints open62541::open62541 Qt6::Network TIMEOUT 120)
