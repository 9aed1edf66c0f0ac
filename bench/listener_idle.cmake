if(UNIX)
    tandrel_add_bench(NAME bench_listener_idle SOURCES bench_listener_idle.cpp LIBS tandrel_endpoints Qt6::Network)
endif()
