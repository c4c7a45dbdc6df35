# Shared build settings and the two helpers every subsystem folder uses.

# g++ 12's flow-based warnings fire on libstdc++'s own inlined code once it optimises (string,
# vector and optional internals): they are kept where the tests build, without optimisation.
set(BRIVEL_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
    -Woverloaded-virtual $<$<CONFIG:Debug>:-Wnull-dereference> -Wimplicit-fallthrough -Wformat=2
    $<$<AND:$<CXX_COMPILER_ID:GNU>,$<NOT:$<CONFIG:Debug>>>:-Wno-array-bounds -Wno-restrict -Wno-maybe-uninitialized>)

# mold links a sanitized test program in a tenth of the default linker's CPU time (0.6 s against 6).
find_program(BRIVEL_MOLD mold)
if(BRIVEL_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

if(BRIVEL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Every library is instrumented for coverage; only the fuzz targets link libFuzzer's main.
if(BRIVEL_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Every library and test program compiles its files sixteen to a unit (BRIVEL_UNITY): unoptimised, each
# unit generates and instruments its own copy of every inline function and template it uses, so the
# files of a unit share one copy (a clean sanitized build: 2,554 s of CPU a file to a unit, 1,602 s
# eight to a unit, 1,442 s sixteen). Names in a file's anonymous namespace must therefore differ from
# those of the other files of its target.

# brivel_library(NAME SOURCES a.cpp b.cpp DEPS other libs)
function(brivel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${BRIVEL_UNITY} UNITY_BUILD_BATCH_SIZE 16)
  target_compile_options(${name} PRIVATE ${BRIVEL_WARNINGS})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# brivel_test(NAME SOURCES a_test.cpp DEPS libs LABELS unit)
# One test binary per library; each test case is its own CTest test so they run in parallel.
function(brivel_test name)
  if(NOT BRIVEL_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${BRIVEL_UNITY} UNITY_BUILD_BATCH_SIZE 16)
  target_compile_options(${name} PRIVATE ${BRIVEL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  # Every test case is a process of its own: a position-dependent test program starts without the
  # loader's pass over its ~2 million relative relocations (the sanitizers' descriptors), 0.46 s a start.
  target_link_options(${name} PRIVATE -no-pie)
  if(TARGET brivel_pch_test)
    # Some tests' libraries bring -pthread (GLib's flags): every test unit gets it, so that one
    # precompiled header serves them all.
    target_compile_options(${name} PRIVATE -pthread)
    target_precompile_headers(${name} REUSE_FROM brivel_pch_test)
  endif()
  gtest_discover_tests(${name}
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "BRIVEL_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    DISCOVERY_TIMEOUT 60)
endfunction()

# brivel_plain_library(NAME): NAME_plain, the same sources (and those of the project's libraries it links)
# built without the sanitizers and optimised. Only the simulated Mac's programs use it: a test starts them
# hundreds of times, and under AddressSanitizer each start spends ~60 ms setting up its runtime before it
# reads a byte (11 ms for the whole run of `scutil --nc list` without it, 83 ms with it). No debug
# information: it took a third of these units' compile time.
function(brivel_plain_library name)
  set(copy ${name}_plain)
  if(TARGET ${copy})
    return()
  endif()
  get_target_property(sources ${name} SOURCES)
  get_target_property(dir ${name} SOURCE_DIR)
  set(absolute "")
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir})
    list(APPEND absolute ${source})
  endforeach()
  add_library(${copy} STATIC EXCLUDE_FROM_ALL ${absolute})
  set_target_properties(${copy} PROPERTIES UNITY_BUILD ${BRIVEL_UNITY} UNITY_BUILD_BATCH_SIZE 16)
  target_compile_options(${copy} PRIVATE -fno-sanitize=all -O1 -g0)
  get_target_property(includes ${name} INCLUDE_DIRECTORIES)
  if(includes)
    target_include_directories(${copy} PUBLIC ${includes})
  endif()
  get_target_property(defines ${name} COMPILE_DEFINITIONS)
  if(defines)
    target_compile_definitions(${copy} PRIVATE ${defines})
  endif()
  set(deps "")
  get_target_property(links ${name} LINK_LIBRARIES)
  foreach(link IN LISTS links)
    if(TARGET ${link})
      get_target_property(imported ${link} IMPORTED)
      get_target_property(type ${link} TYPE)
      if(NOT imported AND type STREQUAL "STATIC_LIBRARY")
        brivel_plain_library(${link})
        set(link ${link}_plain)
      endif()
    endif()
    list(APPEND deps ${link})
  endforeach()
  target_link_libraries(${copy} PUBLIC ${deps})
endfunction()
