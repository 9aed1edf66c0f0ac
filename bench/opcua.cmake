tandrel_add_bench(NAME bench_opcua SOURCES bench_opcua.cpp
    LIBS tandrel_endpoints open62541::open62541 Qt6::Network)
