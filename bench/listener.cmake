tandrel_add_bench(NAME bench_listener SOURCES bench_listener.cpp LIBS tandrel_endpoints Qt6::Network)
