# Settings, single instance and tray, status badges. The settings test holds
# the lock because it writes the one MQTT password entry of the shared keyring.
tandrel_add_test(NAME tst_settings SOURCES tst_settings.cpp shelltestenv.h mqtttestbroker.cpp mqtttestbroker.h
                 LIBS tandrel_app
                 RESOURCE_LOCK tandrel_credentials TIMEOUT 300)
tandrel_add_test(NAME tst_tray SOURCES tst_tray.cpp shelltestenv.h LIBS tandrel_app TIMEOUT 300)
tandrel_add_test(NAME tst_status SOURCES tst_status.cpp shelltestenv.h LIBS tandrel_app TIMEOUT 300)
