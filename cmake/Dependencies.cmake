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

# Snap7 is built from a copy in the build folder with our patch applied (what it
# changes is said at its top); the cache keeps the source as unpacked, so any
# cache works and is never changed. The copy is made again when the patch or
# the source folder changes.
set(SNAP7_PATCH "${CMAKE_CURRENT_LIST_DIR}/snap7-sockets.patch")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${SNAP7_PATCH}")
set(SNAP7_PATCHED_DIR "${CMAKE_BINARY_DIR}/snap7")
file(SHA256 "${SNAP7_PATCH}" snap7_patch_hash)
set(snap7_stamp "${snap7_patch_hash} ${SNAP7_SOURCE_DIR}")
set(snap7_stamp_found "")
if(EXISTS "${SNAP7_PATCHED_DIR}/patched.stamp")
    file(READ "${SNAP7_PATCHED_DIR}/patched.stamp" snap7_stamp_found)
endif()
if(NOT snap7_stamp_found STREQUAL snap7_stamp)
    file(REMOVE_RECURSE "${SNAP7_PATCHED_DIR}")
    file(COPY "${SNAP7_SOURCE_DIR}/src" DESTINATION "${SNAP7_PATCHED_DIR}")
    find_program(PATCH_EXECUTABLE patch REQUIRED)
    # No fuzz: a hunk that does not match exactly means another Snap7 than the
    # one the patch was written for.
    execute_process(
        COMMAND "${PATCH_EXECUTABLE}" -p1 --forward --batch --fuzz=0 --no-backup-if-mismatch
                -d "${SNAP7_PATCHED_DIR}" -i "${SNAP7_PATCH}"
        RESULT_VARIABLE snap7_patch_result
        OUTPUT_VARIABLE snap7_patch_output
        ERROR_VARIABLE snap7_patch_output)
    # Checked, too, by what it must leave: no select() on a Snap7 socket, the
    # bound of a whole exchange, and a flush that reads only what is there.
    file(STRINGS "${SNAP7_PATCHED_DIR}/src/sys/snap_msgsock.cpp" snap7_selects REGEX "FD_SET *\\(|[^a-z_]select *\\(")
    file(STRINGS "${SNAP7_PATCHED_DIR}/src/core/s7_isotcp.cpp" snap7_bounds REGEX "ExchangeTimeout =RecvTimeout")
    file(STRINGS "${SNAP7_PATCHED_DIR}/src/sys/snap_msgsock.cpp" snap7_flush REGEX "while \\(Left>0 && CanRead\\(0\\)\\)")
    list(LENGTH snap7_bounds snap7_bound_count)
    if(NOT snap7_patch_result EQUAL 0 OR snap7_selects OR NOT snap7_bound_count EQUAL 2 OR NOT snap7_flush)
        file(REMOVE_RECURSE "${SNAP7_PATCHED_DIR}")
        message(FATAL_ERROR "${SNAP7_PATCH} does not apply to the Snap7 source in ${SNAP7_SOURCE_DIR}:\n"
                            "${snap7_patch_output}")
    endif()
    file(WRITE "${SNAP7_PATCHED_DIR}/patched.stamp" "${snap7_stamp}")
endif()

file(GLOB SNAP7_SOURCES
    "${SNAP7_PATCHED_DIR}/src/core/*.cpp"
    "${SNAP7_PATCHED_DIR}/src/sys/*.cpp"
    "${SNAP7_PATCHED_DIR}/src/lib/*.cpp")
add_library(snap7 STATIC ${SNAP7_SOURCES})
target_include_directories(snap7 SYSTEM PUBLIC
    "${SNAP7_PATCHED_DIR}/src/core"
    "${SNAP7_PATCHED_DIR}/src/sys"
    "${SNAP7_PATCHED_DIR}/src/lib")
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
