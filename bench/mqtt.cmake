tandrel_add_bench(NAME bench_mqtt SOURCES bench_mqtt.cpp ../tests/mqtttestbroker.cpp ../tests/mqtttestbroker.h
    LIBS tandrel_endpoints Qt6::Network Qt6::Test)
