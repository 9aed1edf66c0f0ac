find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBMODBUS REQUIRED IMPORTED_TARGET libmodbus)

# Drives the built program (app/tandrel) like the end-to-end tests do.
tandrel_add_bench(NAME bench_e2e
    SOURCES bench_e2e.cpp ${PROJECT_SOURCE_DIR}/tests/e2egateway.cpp ${PROJECT_SOURCE_DIR}/tests/e2egateway.h
    LIBS Qt6::Network Qt6::Test PkgConfig::LIBMODBUS Threads::Threads)
target_include_directories(bench_e2e PRIVATE "${PROJECT_SOURCE_DIR}/tests")
add_dependencies(bench_e2e tandrel)
