# A Snap7 server from the same build stands in for the PLC; it must listen on
# port 102, so every test that starts one shares the lock.
tandrel_add_test(NAME tst_s7client SOURCES tst_s7client.cpp LIBS tandrel_endpoints snap7
                 RESOURCE_LOCK snap7_port_102 TIMEOUT 120)
