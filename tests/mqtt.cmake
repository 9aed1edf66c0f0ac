# The cases of a broker that sends no CONNACK wait out its 30 s each.
tandrel_add_test(NAME tst_mqttpublisher SOURCES tst_mqttpublisher.cpp
    LIBS tandrel_endpoints Qt6::Network TIMEOUT 360)
# Runs real mosquitto brokers and mosquitto_sub on loopback; the reconnection
# cases wait for the 5 s retry several times.
tandrel_add_test(NAME tst_mqttbroker SOURCES tst_mqttbroker.cpp mqtttestbroker.cpp mqtttestbroker.h
    LIBS tandrel_endpoints Qt6::Network TIMEOUT 240)
