# Warnings and sanitizers, set once for every target of the project.
add_library(ostrel_compile_options INTERFACE)
target_compile_options(ostrel_compile_options INTERFACE
    -Wall -Wextra -Wshadow=local -Wnon-virtual-dtor -Wno-missing-field-initializers)
target_compile_definitions(ostrel_compile_options INTERFACE
    OSTREL_VERSION="${PROJECT_VERSION}"
    OSTREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    OSTREL_DEVELOPER_BUILD=$<BOOL:${OSTREL_DEVELOPER_BUILD}>)

if(OSTREL_SANITIZE)
    target_compile_options(ostrel_compile_options INTERFACE
        -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(ostrel_compile_options INTERFACE -fsanitize=address,undefined)
endif()
