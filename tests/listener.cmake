tandrel_add_test(NAME tst_tcplistener SOURCES tst_tcplistener.cpp LIBS tandrel_endpoints Qt6::Network)
