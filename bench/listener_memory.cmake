tandrel_add_bench(NAME bench_listener_memory SOURCES bench_listener_memory.cpp LIBS tandrel_endpoints Qt6::Network)
