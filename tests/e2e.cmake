find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBMODBUS REQUIRED IMPORTED_TARGET libmodbus)

# The built program, started as a user starts it, between a companion client
# and a real peer of each destination. Each row starts and quits the program.
tandrel_add_test(NAME tst_e2e
    SOURCES tst_e2e.cpp e2egateway.cpp e2egateway.h e2epeer.cpp e2epeer.h
            modbusmaster.cpp modbusmaster.h modbuspty.cpp modbuspty.h
            mqtttestbroker.cpp mqtttestbroker.h restreceiver.cpp restreceiver.h
    LIBS Qt6::Network Qt6::SerialPort PkgConfig::LIBMODBUS open62541::open62541
    TIMEOUT 300)
# The PLC stand-in listens on a free port; the program reaches it through the
# port shim (tests/s7.cmake).
tandrel_add_test(NAME tst_e2e_s7
    SOURCES tst_e2e_s7.cpp e2egateway.cpp e2egateway.h e2epeer.cpp e2epeer.h s7testplc.cpp s7testplc.h
    LIBS Qt6::Network snap7 TIMEOUT 120)
target_compile_definitions(tst_e2e_s7 PRIVATE TANDREL_S7_PORT_SHIM="$<TARGET_FILE:tst_s7portshim>")
add_dependencies(tst_e2e_s7 tst_s7portshim)
# The program's start without a display, beside the user's session bus, and on
# a bare X server with and without a system tray.
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb)
tandrel_add_test(NAME tst_e2e_startup
    SOURCES tst_e2e_startup.cpp asnobody.cpp asnobody.h e2egateway.cpp e2egateway.h testxserver.cpp testxserver.h
    LIBS Qt6::Network PkgConfig::XCB TIMEOUT 120)
# They run the program itself: building them builds it.
add_dependencies(tst_e2e tandrel)
add_dependencies(tst_e2e_s7 tandrel)
add_dependencies(tst_e2e_startup tandrel)
