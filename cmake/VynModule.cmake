# One static library per module, built from every source under src/ (sub-folders
# included), and one GoogleTest binary from every source under tests/ except
# tests/fixtures/, which holds programs with their own main. Sources are globbed
# so that adding a unit never means editing a shared list.

# The heavy headers almost every unit includes, precompiled once per target
# (a shared precompiled header would need identical flags across modules).
set(VYN_PCH_HEADERS
    <string> <string_view> <vector> <optional> <expected> <memory> <map>
    <functional> <chrono> <filesystem> <fmt/format.h> <nlohmann/json.hpp>)

# Test support shared across modules: <module>/tests/support/vyn/testing/...
# (vyn/testing/<module>/ for a module's own; the layer check keeps the
# direction of those includes).
file(GLOB VYN_TEST_SUPPORT_DIRS LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/vyn*/tests/support)

add_library(vyn_common INTERFACE)
target_link_libraries(vyn_common INTERFACE PkgConfig::FMT nlohmann_json::nlohmann_json Threads::Threads)
# Asio 1.22 decides between aligned_alloc and operator new by a libstdc++
# macro it reads before including any standard header, so the choice follows
# include order and two units of one binary can disagree (memory freed with the
# wrong call). Fix the choice for every unit that includes Asio.
target_compile_definitions(vyn_common INTERFACE ASIO_DISABLE_STD_ALIGNED_ALLOC)

# vyn_module(<dir> DEPS <modules or imported targets...>)
function(vyn_module dir)
    cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS" ${ARGN})
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    list(FILTER tests EXCLUDE REGEX "/tests/fixtures/")
    if(sources)
        add_library(${dir} STATIC ${sources})
        target_include_directories(${dir} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
        target_link_libraries(${dir} PUBLIC vyn_common ${M_DEPS})
        target_precompile_headers(${dir} PRIVATE ${VYN_PCH_HEADERS})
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
        target_precompile_headers(${dir}-tests PRIVATE ${VYN_PCH_HEADERS})
        gtest_discover_tests(${dir}-tests DISCOVERY_MODE PRE_TEST
            PROPERTIES ENVIRONMENT "VYN_NTP_SERVER=off")
    endif()
endfunction()
