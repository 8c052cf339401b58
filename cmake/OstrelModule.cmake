# One static library per module. A module's headers are reached as
# "<Module>/Header.h" and only by targets that link the module, so an include of a
# module that is not on the link line does not compile. Which modules a module may
# link is the layering below; ostrel_module refuses any other link at configure time.

set(OSTREL_LOWER_MODULES
    OstrelData OstrelSecurity OstrelSessions OstrelTerminal OstrelComplete OstrelAI
    OstrelGit OstrelTransfer OstrelPairing OstrelVault OstrelPhoneControl)

set(OSTREL_ALLOWED_OstrelPlatform "")
set(OSTREL_ALLOWED_testsupport OstrelPlatform)
set(OSTREL_ALLOWED_OstrelData OstrelPlatform)
# OstrelData (records and the one JSON) is low enough for every module above the platform.
foreach(m OstrelSecurity OstrelSessions OstrelTerminal OstrelComplete OstrelAI
          OstrelGit OstrelTransfer OstrelPairing)
    set(OSTREL_ALLOWED_${m} OstrelPlatform OstrelData)
endforeach()
set(OSTREL_ALLOWED_OstrelVault OstrelPlatform OstrelData OstrelSecurity)
set(OSTREL_ALLOWED_OstrelPhoneControl OstrelPlatform OstrelData)
set(OSTREL_ALLOWED_OstrelComplete OstrelPlatform OstrelData)
set(OSTREL_ALLOWED_OstrelTerminalView OstrelPlatform OstrelTerminal)
set(OSTREL_ALLOWED_OstrelAppCore OstrelPlatform ${OSTREL_LOWER_MODULES})
set(OSTREL_ALLOWED_OstrelCrashReports OstrelPlatform OstrelAppCore ${OSTREL_LOWER_MODULES})
set(OSTREL_ALLOWED_Ostrel OstrelPlatform ${OSTREL_LOWER_MODULES}
    OstrelAppCore OstrelCrashReports OstrelTerminalView)

function(_ostrel_check_links name)
    if(NOT DEFINED OSTREL_ALLOWED_${name})
        message(FATAL_ERROR "${name} is not a module of the layering in cmake/OstrelModule.cmake")
    endif()
    foreach(dep IN LISTS ARGN)
        if(NOT dep IN_LIST OSTREL_ALLOWED_${name})
            message(FATAL_ERROR "${name} may not link ${dep}: calls go downward only")
        endif()
        if(NOT TARGET ${dep})
            message(FATAL_ERROR "${name} links ${dep}, which is not declared yet")
        endif()
    endforeach()
endfunction()

# Exposes the calling folder as "<name>/..." to whoever links <target>.
function(_ostrel_expose_headers target name)
    set(root "${CMAKE_BINARY_DIR}/include/${name}")
    file(MAKE_DIRECTORY "${root}")
    if(NOT EXISTS "${root}/${name}")
        file(CREATE_LINK "${CMAKE_CURRENT_SOURCE_DIR}" "${root}/${name}" SYMBOLIC)
    endif()
    target_include_directories(${target} PUBLIC "${root}")
endfunction()

# ostrel_module(<Name> SOURCES ... [LINKS modules...] [LIBRARIES outside libs...]
#               [PUBLIC_LIBRARIES outside libs a public header needs...])
function(ostrel_module name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LINKS;LIBRARIES;PUBLIC_LIBRARIES" ${ARGN})
    _ostrel_check_links(${name} ${ARG_LINKS})
    add_library(${name} STATIC ${ARG_SOURCES})
    _ostrel_expose_headers(${name} ${name})
    target_link_libraries(${name}
        PUBLIC ${ARG_LINKS} ${ARG_PUBLIC_LIBRARIES}
        PRIVATE ostrel_compile_options ${ARG_LIBRARIES})
endfunction()

# ostrel_module_tests(<Name> SOURCES ... [LIBRARIES ...] [PROPERTIES ...] [SCREEN_TESTS]
#                     [LOCKED_TESTS <gtest pattern> LOCK <resource>] [INNER_TESTS <pattern>]):
# the module's one test executable, <Name>_tests, registered with CTest test by test. With
# SCREEN_TESTS, the tests whose names end in "OnAScreen" draw on a real X server: they run on
# the xcb platform, one at a time (they share the display and its keyboard focus), on the
# display that `make test` starts; every other test draws offscreen. Tests whose names match
# the LOCKED_TESTS pattern take the CTest resource lock LOCK, so no two of them run at once
# (fixed ports). Tests whose names match INNER_TESTS run only inside another test's own process
# (a network namespace it makes) and are not registered on their own.
function(ostrel_module_tests name)
    if(NOT OSTREL_TESTS)
        return()
    endif()
    cmake_parse_arguments(ARG "SCREEN_TESTS" "LOCKED_TESTS;LOCK;INNER_TESTS" "SOURCES;LIBRARIES;PROPERTIES" ${ARGN})
    add_executable(${name}_tests ${ARG_SOURCES})
    # Shared fixtures sit at the top of tests/ and are reached by their bare names from any
    # feature folder below it.
    target_include_directories(${name}_tests PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/tests")
    target_link_libraries(${name}_tests PRIVATE
        ${name} testsupport ostrel_compile_options ${ARG_LIBRARIES} GTest::gmock GTest::gtest)
    # Every test runs under the launcher, which ends what a test killed at its limit started.
    set_target_properties(${name}_tests PROPERTIES CROSSCOMPILING_EMULATOR "${PROJECT_SOURCE_DIR}/scripts/test-launcher")
    # Each test is discovered once: the special groups first, the rest without them.
    set(apart "")
    if(ARG_SCREEN_TESTS)
        list(APPEND apart "*OnAScreen")
        gtest_discover_tests(${name}_tests
            DISCOVERY_TIMEOUT 60
            TEST_FILTER "*OnAScreen"
            TEST_LIST ${name}_SCREEN_TESTS
            PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=xcb" RESOURCE_LOCK x-display LABELS screen ${ARG_PROPERTIES})
    endif()
    if(ARG_LOCKED_TESTS)
        set(locked "${ARG_LOCKED_TESTS}")
        if(apart)
            list(JOIN apart ":" screen)
            string(APPEND locked "-${screen}")
        endif()
        list(APPEND apart "${ARG_LOCKED_TESTS}")
        gtest_discover_tests(${name}_tests
            DISCOVERY_TIMEOUT 60
            TEST_FILTER "${locked}"
            TEST_LIST ${name}_LOCKED_TESTS
            PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" RESOURCE_LOCK "${ARG_LOCK}" ${ARG_PROPERTIES})
    endif()
    if(ARG_INNER_TESTS)
        list(APPEND apart "${ARG_INNER_TESTS}")
    endif()
    if(apart)
        list(JOIN apart ":" excluded)
        gtest_discover_tests(${name}_tests
            DISCOVERY_TIMEOUT 60
            TEST_FILTER "-${excluded}"
            PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" ${ARG_PROPERTIES})
    else()
        gtest_discover_tests(${name}_tests
            DISCOVERY_TIMEOUT 60
            PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" ${ARG_PROPERTIES})
    endif()
endfunction()
