# Warnings and sanitizers, set once for every target of the project.
add_library(ostrel_compile_options INTERFACE)
target_compile_options(ostrel_compile_options INTERFACE
    -Wall -Wextra -Wnon-virtual-dtor -Wno-missing-field-initializers
    # GCC's -Wshadow=local is clang's -Wshadow-uncaptured-local.
    $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>
    $<$<CXX_COMPILER_ID:Clang>:-Wshadow-uncaptured-local>
    # clang reports Debian's libstdc++ 12 calling its own deprecated get_temporary_buffer
    # (from std::stable_sort); the g++ build still reports every deprecation of ours.
    $<$<CXX_COMPILER_ID:Clang>:-Wno-deprecated-declarations>)
# CI builds with OSTREL_WERROR, so a warning of either compiler cannot land; outside headers
# come in as system headers and are not held to it.
if(OSTREL_WERROR)
    target_compile_options(ostrel_compile_options INTERFACE -Werror)
endif()

# Release builds carry the hardening set Debian builds its packages with (dpkg-buildflags with
# hardening=+all; position-independent executables are both compilers' default here), with the
# stack clash and control-flow protection of later Debian releases: the program parses SSH,
# telnet, serial, MCP and HTTP input and holds a vault. Fortify needs
# optimisation, so Debug builds go without it, and so do the sanitizer builds, whose own checks
# take the place of its string functions.
set(ostrel_release "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
target_compile_options(ostrel_compile_options INTERFACE
    $<${ostrel_release}:-fstack-protector-strong -fstack-clash-protection -fcf-protection>)
target_link_options(ostrel_compile_options INTERFACE $<${ostrel_release}:LINKER:-z,relro LINKER:-z,now>)
if(NOT OSTREL_SANITIZE AND NOT OSTREL_FUZZ)
    target_compile_options(ostrel_compile_options INTERFACE
        $<${ostrel_release}:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2>)
endif()

# A build with tests also checks every standard-library access it can (bounds of vectors,
# strings and spans, empty optionals): the suite then finds such a fault where it happens.
if(OSTREL_TESTS)
    target_compile_definitions(ostrel_compile_options INTERFACE _GLIBCXX_ASSERTIONS)
endif()

target_compile_definitions(ostrel_compile_options INTERFACE
    OSTREL_VERSION="${PROJECT_VERSION}"
    OSTREL_DEVELOPER_BUILD=$<BOOL:${OSTREL_DEVELOPER_BUILD}>)
# The source folder's path reaches only the files that include this header, so the compile
# commands of every other file are the same in every checkout and a compiler cache shares them.
file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/generated/OstrelSourceDir.h"
    CONTENT "#pragma once\n#define OSTREL_SOURCE_DIR \"${CMAKE_SOURCE_DIR}\"\n")
target_include_directories(ostrel_compile_options INTERFACE "${CMAKE_BINARY_DIR}/generated")

if(OSTREL_SANITIZE)
    target_compile_options(ostrel_compile_options INTERFACE
        -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(ostrel_compile_options INTERFACE -fsanitize=address,undefined)
    # AddressSanitizer intercepts crypt_r and finds the real one only in a library loaded at
    # start; PAM's pam_unix, loaded later, would otherwise call through a null pointer.
    target_link_options(ostrel_compile_options INTERFACE -Wl,--push-state,--no-as-needed -lcrypt -Wl,--pop-state)
endif()

# Coverage for libFuzzer in every module, with both sanitizers; the fuzz targets link the
# fuzzer's own main.
if(OSTREL_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "OSTREL_FUZZ needs clang (make fuzz uses clang-19)")
    endif()
    target_compile_options(ostrel_compile_options INTERFACE
        -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(ostrel_compile_options INTERFACE -fsanitize=address,undefined)
endif()
