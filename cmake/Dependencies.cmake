# Third-party libraries that Debian does not ship. scripts/install-deps.sh fetches
# them into a cache outside the work tree and passes their places in:
#   CMAKE_PREFIX_PATH  -> the installed open62541 (find_package)
#   SNAP7_SOURCE_DIR   -> Snap7's unpacked source, built here as a static library
# The program is written against the 1.5 series; 1.4 and 1.6 differ in the API it uses.
find_package(open62541 1.5...<1.6 REQUIRED)

set(SNAP7_SOURCE_DIR "" CACHE PATH "Snap7 source tree (the folder holding src/core, src/sys, src/lib)")
if(NOT EXISTS "${SNAP7_SOURCE_DIR}/src/core/s7_client.cpp")
    message(FATAL_ERROR "SNAP7_SOURCE_DIR='${SNAP7_SOURCE_DIR}' holds no Snap7 source; run scripts/install-deps.sh")
endif()
file(GLOB SNAP7_SOURCES
    "${SNAP7_SOURCE_DIR}/src/core/*.cpp"
    "${SNAP7_SOURCE_DIR}/src/sys/*.cpp"
    "${SNAP7_SOURCE_DIR}/src/lib/*.cpp")
add_library(snap7 STATIC ${SNAP7_SOURCES})
target_include_directories(snap7 SYSTEM PUBLIC
    "${SNAP7_SOURCE_DIR}/src/core"
    "${SNAP7_SOURCE_DIR}/src/sys"
    "${SNAP7_SOURCE_DIR}/src/lib")
# Users include Snap7's published C header (snap7.h, shipped beside the source by
# the release and by node-snap7); the library's own headers put std into the
# global namespace, which clashes with C++17's std::byte.
find_path(SNAP7_WRAPPER_DIR snap7.h
    PATHS "${SNAP7_SOURCE_DIR}/release/Wrappers/c-cpp" "${SNAP7_SOURCE_DIR}/../../src"
    NO_DEFAULT_PATH NO_CACHE REQUIRED)
target_include_directories(snap7 SYSTEM INTERFACE "${SNAP7_WRAPPER_DIR}")
target_link_libraries(snap7 PUBLIC Threads::Threads)
set_target_properties(snap7 PROPERTIES POSITION_INDEPENDENT_CODE ON CXX_STANDARD 11 AUTOMOC OFF)
# Third-party code: its own warnings are not ours to fix.
target_compile_options(snap7 PRIVATE -w)
