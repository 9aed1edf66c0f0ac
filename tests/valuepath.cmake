# The S7 destination reaches a PLC stand-in on a free port: the port shim,
# linked in, redirects the window's connection to port 102 (tests/s7.cmake).
tandrel_add_test(NAME tst_valuepath
    SOURCES tst_valuepath.cpp shelltestenv.h testports.h s7testplc.cpp s7testplc.h s7portshim.cpp
    LIBS tandrel_app snap7 ${CMAKE_DL_LIBS} TIMEOUT 120)
