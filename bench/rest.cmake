tandrel_add_bench(NAME bench_rest SOURCES bench_rest.cpp LIBS tandrel_endpoints)
