# A Snap7 server from the same build stands in for the PLC, on a free loopback
# port so that a normal user can run it (PLCs listen on 102, which needs root).
tandrel_add_test(NAME tst_s7client
    SOURCES tst_s7client.cpp s7testplc.cpp s7testplc.h testports.h
    LIBS tandrel_endpoints snap7 Qt6::Network TIMEOUT 120)

# Preloaded into the program by the end-to-end S7 test: the program keeps
# connecting to port 102, and this sends that connection to the stand-in's port.
add_library(tst_s7portshim MODULE s7portshim.cpp)
target_link_libraries(tst_s7portshim PRIVATE tandrel_build_flags ${CMAKE_DL_LIBS})
