if(UNIX)
    tandrel_add_test(NAME tst_filelimit
        SOURCES tst_filelimit.cpp ${PROJECT_SOURCE_DIR}/app/filelimit.cpp ${PROJECT_SOURCE_DIR}/app/filelimit.h
        LIBS Qt6::Core)
    target_include_directories(tst_filelimit PRIVATE "${PROJECT_SOURCE_DIR}/app")
endif()
