find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBMODBUS REQUIRED IMPORTED_TARGET libmodbus)

tandrel_add_test(NAME tst_modbusslave
    SOURCES tst_modbusslave.cpp modbusmaster.cpp modbusmaster.h modbuspty.cpp modbuspty.h
    LIBS tandrel_endpoints Qt6::SerialPort PkgConfig::LIBMODBUS
    TIMEOUT 120)
