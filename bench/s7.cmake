set(TANDREL_S7_STANDIN ${PROJECT_SOURCE_DIR}/tests/s7testplc.cpp ${PROJECT_SOURCE_DIR}/tests/s7testplc.h)
tandrel_add_bench(NAME bench_s7 SOURCES bench_s7.cpp ${TANDREL_S7_STANDIN}
    LIBS tandrel_endpoints snap7 Qt6::Network)
tandrel_add_bench(NAME bench_s7_silent SOURCES bench_s7_silent.cpp ${TANDREL_S7_STANDIN}
    LIBS tandrel_endpoints snap7 Qt6::Network)
target_include_directories(bench_s7 PRIVATE "${PROJECT_SOURCE_DIR}/tests")
target_include_directories(bench_s7_silent PRIVATE "${PROJECT_SOURCE_DIR}/tests")
