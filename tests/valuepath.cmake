tandrel_add_test(NAME tst_valuepath SOURCES tst_valuepath.cpp shelltestenv.h testports.h LIBS tandrel_app TIMEOUT 120)
