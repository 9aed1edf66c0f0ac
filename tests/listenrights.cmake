# The hint on a failed listen below 1024, and the three endpoints that give it.
tandrel_add_test(NAME tst_listenrights SOURCES tst_listenrights.cpp asnobody.cpp
    LIBS tandrel_endpoints open62541::open62541 Qt6::Network)
