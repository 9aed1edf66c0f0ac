tandrel_add_test(NAME tst_restapi SOURCES tst_restapi.cpp restreceiver.cpp restreceiver.h LIBS tandrel_endpoints)
