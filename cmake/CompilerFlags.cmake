# One place for the warning flags and Qt's safety defines of our own code.
add_library(tandrel_build_flags INTERFACE)
target_compile_options(tandrel_build_flags INTERFACE -Wall -Wextra -Wpedantic -Werror)
target_compile_definitions(tandrel_build_flags INTERFACE
    QT_NO_CAST_FROM_ASCII
    QT_NO_NARROWING_CONVERSIONS_IN_CONNECT
    QT_NO_URL_CAST_FROM_STRING
    QT_USE_QSTRINGBUILDER)

if(WITH_ASAN)
    target_compile_options(tandrel_build_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer)
    target_link_options(tandrel_build_flags INTERFACE -fsanitize=address,undefined)
endif()
