tandrel_add_test(NAME tst_mainwindow SOURCES tst_mainwindow.cpp LIBS tandrel_app TIMEOUT 120)
