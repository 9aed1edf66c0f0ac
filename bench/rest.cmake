tandrel_add_bench(NAME bench_rest SOURCES bench_rest.cpp LIBS tandrel_endpoints)
tandrel_add_bench(NAME bench_rest_flood SOURCES bench_rest_flood.cpp LIBS tandrel_endpoints)
tandrel_add_bench(NAME bench_webhook SOURCES bench_webhook.cpp LIBS tandrel_endpoints)
tandrel_add_bench(NAME bench_webhook_burst SOURCES bench_webhook_burst.cpp
    LIBS tandrel_endpoints Qt6::Network)
