# A test unit spends most of its front end on the standard library's, fmt's and GoogleTest's headers
# (a test preprocesses to 100-150 k lines, of which the project's own are 2-5 k): the test programs
# share one precompiled header of them. Measured over 99 units built side by side, it saved 12 % of
# the test units' compile time; the libraries gained 1 %, less than the header's own build, so they
# compile without one. Off with -DBRIVEL_PCH=OFF (for instance to find a missing #include).
option(BRIVEL_PCH "Precompile the headers every test unit includes" ON)

if(BRIVEL_PCH AND BRIVEL_TESTS)
  find_package(fmt REQUIRED)
  # Built with the test programs' own flags (position-independent executable, the same definitions),
  # or the compiler would not take it.
  add_executable(brivel_pch_test ${CMAKE_SOURCE_DIR}/cmake/pch_anchor.cpp)
  target_compile_options(brivel_pch_test PRIVATE ${BRIVEL_WARNINGS} -pthread)
  target_link_libraries(brivel_pch_test PRIVATE fmt::fmt GTest::gmock GTest::gtest_main)
  target_precompile_headers(brivel_pch_test PRIVATE
    <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <expected> <filesystem> <fstream> <functional>
    <map> <memory> <mutex> <optional> <set> <sstream> <string> <string_view> <thread> <utility> <variant>
    <vector> <fmt/core.h> <fmt/format.h> <gtest/gtest.h> <gmock/gmock.h>)
endif()
