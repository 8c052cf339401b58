# Run by `cmake --install` on the installed program, as Debian packages ship theirs: the program
# stripped, its debug information in <prefix>/lib/debug/.build-id/<xx>/<rest>.debug, where gdb
# finds it by the build id (for a prefix other than /usr, with debug-file-directory pointed at
# <prefix>/lib/debug). Its exported symbols stay, so the error log still names a crash's calls.
# Expects OSTREL_PROGRAM (the installed file), OSTREL_DEBUG_ROOT, OSTREL_OBJCOPY and OSTREL_READELF.
if(NOT EXISTS "${OSTREL_PROGRAM}")
    return()
endif()
execute_process(COMMAND "${OSTREL_READELF}" --section-headers "${OSTREL_PROGRAM}"
    OUTPUT_VARIABLE sections COMMAND_ERROR_IS_FATAL ANY)
if(NOT sections MATCHES "\\.debug_info")
    return()   # a Release build, or one stripped already
endif()
execute_process(COMMAND "${OSTREL_READELF}" --notes "${OSTREL_PROGRAM}"
    OUTPUT_VARIABLE notes COMMAND_ERROR_IS_FATAL ANY)
if(NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
    message(FATAL_ERROR "${OSTREL_PROGRAM} has no build id to file its debug information under")
endif()
set(debug "${OSTREL_DEBUG_ROOT}/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug")
get_filename_component(folder "${debug}" DIRECTORY)
file(MAKE_DIRECTORY "${folder}")
message(STATUS "Debug information: ${debug}")
execute_process(COMMAND "${OSTREL_OBJCOPY}" --only-keep-debug --compress-debug-sections "${OSTREL_PROGRAM}" "${debug}"
    COMMAND_ERROR_IS_FATAL ANY)
file(CHMOD "${debug}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
execute_process(COMMAND "${OSTREL_OBJCOPY}" --strip-all --remove-section=.comment
    "--add-gnu-debuglink=${debug}" "${OSTREL_PROGRAM}" COMMAND_ERROR_IS_FATAL ANY)
