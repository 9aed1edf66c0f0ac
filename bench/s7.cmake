tandrel_add_bench(NAME bench_s7 SOURCES bench_s7.cpp LIBS tandrel_endpoints snap7)
