find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBMODBUS REQUIRED IMPORTED_TARGET libmodbus)
# Peers of every destination meet the window in-process; it writes the one
# MQTT password entry of the shared keyring, so it holds the lock too.
tandrel_add_test(NAME tst_mainwindow
    SOURCES tst_mainwindow.cpp keyringsession.h modbusmaster.cpp modbusmaster.h modbuspty.cpp modbuspty.h
            restreceiver.cpp restreceiver.h
    LIBS tandrel_app PkgConfig::LIBMODBUS open62541::open62541
    RESOURCE_LOCK tandrel_credentials TIMEOUT 240)
add_dependencies(tst_mainwindow tandrel)
