# One static library per module, built from every source under src/ (sub-folders
# included), and one GoogleTest binary from every source under tests/ except
# tests/fixtures/, which holds programs with their own main. Sources are globbed
# so that adding a unit never means editing a shared list.
#
# What keeps a clean build cheap (scripts/build-cost measures it):
# - Unity batches: a module's sources, and its tests, are compiled a few files
#   to a translation unit, so the record codec, nlohmann json and GoogleTest are
#   parsed and instantiated once per batch instead of once per file. Batches stay
#   small so that an error still points at one of a handful of files (the
#   compiler names the file and line either way). Names at file scope (anonymous
#   namespaces, `static` functions) must therefore be unique within a module.
# - One precompiled header per kind of target (libraries, tests), built once and
#   reused by every module instead of once per target.

set(VYN_UNITY_BATCH_SIZE 16 CACHE STRING "Sources per unity translation unit (0: a whole target in one)")

# Memory, not cores, bounds how many units compile at once: a sanitized unity
# batch takes 1 to 1.4 GB, and one of the command line's end-to-end tests up to
# 2.3 GB, so a Ninja pool holds compiles to what fits in VYN_BUILD_MEMORY_MB
# whatever -j asks for (six under the default 16 GB, with room for the one link
# the link pool lets run beside them).
set(VYN_BUILD_MEMORY_MB 16000 CACHE STRING "Memory a build may use at its peak, in MB")
set(VYN_COMPILE_MEMORY_MB 2300 CACHE STRING "Memory one compile may take at most, in MB")
math(EXPR VYN_COMPILE_JOBS "(${VYN_BUILD_MEMORY_MB} - 2000) / ${VYN_COMPILE_MEMORY_MB}")
if(VYN_COMPILE_JOBS LESS 1)
    set(VYN_COMPILE_JOBS 1)
endif()
set_property(GLOBAL APPEND PROPERTY JOB_POOLS vyn_compile=${VYN_COMPILE_JOBS} vyn_link=1)
set(CMAKE_JOB_POOL_COMPILE vyn_compile)
set(CMAKE_JOB_POOL_LINK vyn_link)
set(CMAKE_JOB_POOL_PRECOMPILE_HEADER vyn_compile)

# The heavy headers almost every unit includes.
set(VYN_PCH_HEADERS
    <string> <string_view> <vector> <optional> <expected> <memory> <map>
    <functional> <chrono> <filesystem> <fmt/format.h> <nlohmann/json.hpp>)
set(VYN_TEST_PCH_HEADERS ${VYN_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

# Test support shared across modules: <module>/tests/support/vyn/testing/...
# (vyn/testing/<module>/ for a module's own; the layer check keeps the
# direction of those includes).
file(GLOB VYN_TEST_SUPPORT_DIRS LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/vyn*/tests/support)

# fmt is compiled here from its installed headers, not linked as a shared
# object: each shared object is mapped at every start of `vyn`.
add_library(vyn_fmt STATIC ${CMAKE_SOURCE_DIR}/cmake/libraries/fmt_library.cpp)
target_include_directories(vyn_fmt SYSTEM PUBLIC ${FMT_INCLUDE_DIRS})
target_compile_options(vyn_fmt PRIVATE -w)

# toml++'s compiled part likewise, in builds without sanitizers: its parser
# trips UndefinedBehaviorSanitizer's check of __builtin_unreachable when
# compiled here, so sanitized builds keep Debian's shared object. The package's
# compile flags stay on the imported target, so no other unit's command line
# changes; only what it links to does.
if(NOT VYN_SANITIZE)
    add_library(vyn_toml STATIC ${CMAKE_SOURCE_DIR}/cmake/libraries/toml_library.cpp)
    target_include_directories(vyn_toml SYSTEM PRIVATE ${TOMLPP_INCLUDE_DIRS})
    target_compile_options(vyn_toml PRIVATE ${TOMLPP_CFLAGS_OTHER} -w)
    set_target_properties(PkgConfig::TOMLPP PROPERTIES INTERFACE_LINK_LIBRARIES vyn_toml
        INTERFACE_LINK_DIRECTORIES "" INTERFACE_LINK_OPTIONS "")
endif()

add_library(vyn_common INTERFACE)
target_link_libraries(vyn_common INTERFACE vyn_fmt nlohmann_json::nlohmann_json Threads::Threads)
# Asio 1.22 decides between aligned_alloc and operator new by a libstdc++
# macro it reads before including any standard header, so the choice follows
# include order and two units of one binary can disagree (memory freed with the
# wrong call). Fix the choice for every unit that includes Asio.
target_compile_definitions(vyn_common INTERFACE ASIO_DISABLE_STD_ALIGNED_ALLOC)
# Asio 1.22 looks for co_await under clang only in the coroutines TS
# (<experimental/coroutine>, which libstdc++ lacks), though clang has C++20's:
# the fuzz build (clang) is told it is there.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_definitions(vyn_common INTERFACE ASIO_HAS_CO_AWAIT=1)
endif()
# Some packages' flags bring -pthread (and with it _REENTRANT); every unit gets
# it, so that every target sees the macros the shared precompiled headers saw.
target_compile_options(vyn_common INTERFACE -pthread)

# The two precompiled headers. Every target compiles with the same flags (the
# options are set for the whole tree), so one header of each kind serves them
# all; a target whose flags drifted would fail on -Winvalid-pch under -Werror.
set(VYN_PCH_STUB ${CMAKE_BINARY_DIR}/vyn_pch_stub.cpp)
file(CONFIGURE OUTPUT ${VYN_PCH_STUB} CONTENT "// The precompiled headers are built with this empty unit.\n")
add_library(vyn_pch OBJECT ${VYN_PCH_STUB})
target_link_libraries(vyn_pch PRIVATE vyn_common)
target_precompile_headers(vyn_pch PRIVATE ${VYN_PCH_HEADERS})
add_library(vyn_test_pch OBJECT ${VYN_PCH_STUB})
target_link_libraries(vyn_test_pch PRIVATE vyn_common GTest::gtest GTest::gmock)
target_precompile_headers(vyn_test_pch PRIVATE ${VYN_TEST_PCH_HEADERS})
# Tests are built without debug information: a failing test names its file and
# line through its assertions, and a sanitizer report still names the functions.
# And without optimisation, which compiles them about a tenth faster: their
# own code does little work (the libraries they test keep -Og, and with it the
# warnings the optimiser finds). The test header is precompiled the same way,
# or no test could use it.
set(VYN_TEST_COMPILE_OPTIONS -g0 -O0)
target_compile_options(vyn_test_pch PRIVATE ${VYN_TEST_COMPILE_OPTIONS})

# The files of a target are spread evenly, in order, over as few batches as the
# batch size allows (10 files at 8 a batch: 5 + 5, not 8 + 2), so that no one
# large batch sets the build's critical path.
function(vyn_unity target)
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.cpp$")
    list(LENGTH sources count)
    set(size ${VYN_UNITY_BATCH_SIZE})
    if(size LESS_EQUAL 0 OR count LESS_EQUAL size)
        set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
        return()
    endif()
    math(EXPR batches "(${count} + ${size} - 1) / ${size}")
    set(i 0)
    foreach(src ${sources})
        math(EXPR batch "${i} * ${batches} / ${count}")
        set_source_files_properties(${src} PROPERTIES UNITY_GROUP ${batch})
        math(EXPR i "${i} + 1")
    endforeach()
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()

# vyn_module(<dir> DEPS <modules or imported targets...> [TEST_DEPS <...>]
#            [TEST_PCH <headers...>])
# TEST_PCH: tests whose units nearly all include a heavy header more (Asio, say)
# get a precompiled header of their own with it, instead of the shared one.
function(vyn_module dir)
    cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS;TEST_PCH" ${ARGN})
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    list(FILTER tests EXCLUDE REGEX "/tests/fixtures/")
    if(sources)
        add_library(${dir} STATIC ${sources})
        target_include_directories(${dir} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
        target_link_libraries(${dir} PUBLIC vyn_common ${M_DEPS})
        target_precompile_headers(${dir} REUSE_FROM vyn_pch)
        vyn_unity(${dir})
    else()
        add_library(${dir} INTERFACE)
        target_include_directories(${dir} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
        target_link_libraries(${dir} INTERFACE vyn_common ${M_DEPS})
    endif()
    if(tests)
        add_executable(${dir}-tests ${tests})
        target_link_libraries(${dir}-tests PRIVATE ${dir} ${M_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
        target_include_directories(${dir}-tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests
            ${VYN_TEST_SUPPORT_DIRS})
        if(M_TEST_PCH)
            target_precompile_headers(${dir}-tests PRIVATE ${VYN_TEST_PCH_HEADERS} ${M_TEST_PCH})
        else()
            target_precompile_headers(${dir}-tests REUSE_FROM vyn_test_pch)
        endif()
        target_compile_options(${dir}-tests PRIVATE ${VYN_TEST_COMPILE_OPTIONS})
        vyn_unity(${dir}-tests)
        gtest_discover_tests(${dir}-tests DISCOVERY_MODE PRE_TEST
            PROPERTIES ENVIRONMENT "VYN_NTP_SERVER=off")
    endif()
endfunction()
