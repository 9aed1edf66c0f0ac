find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBMODBUS REQUIRED IMPORTED_TARGET libmodbus)

tandrel_add_bench(NAME bench_modbus SOURCES bench_modbus.cpp LIBS tandrel_endpoints PkgConfig::LIBMODBUS Threads::Threads)
