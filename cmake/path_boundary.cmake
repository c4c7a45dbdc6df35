# The source-text check of the Linux build's boundary (scripts/check_path_calls.pl): no code outside
# src/platform/ calls a path-taking function of the C library or std::filesystem itself. It reads
# every source under src/, linked or not, without a build; the check by the linked symbols
# (cmake/linked_symbols.cmake) is the one no alias or helper header gets past.
# The second test proves the check still finds what it must, in a planted sample.
find_program(BRIVEL_PERL perl REQUIRED)
add_test(NAME path_boundary_check
         COMMAND ${BRIVEL_PERL} ${CMAKE_SOURCE_DIR}/scripts/check_path_calls.pl ${CMAKE_SOURCE_DIR})
add_test(NAME path_boundary_check_finds_planted_calls
         COMMAND ${BRIVEL_PERL} ${CMAKE_SOURCE_DIR}/scripts/check_path_calls.pl
                 ${CMAKE_SOURCE_DIR}/scripts/testdata/path_calls)
set_tests_properties(path_boundary_check PROPERTIES LABELS unit)
# Exactly the four planted calls, each by file and line, and nothing of the exempt files.
set_tests_properties(path_boundary_check_finds_planted_calls PROPERTIES LABELS unit
  PASS_REGULAR_EXPRESSION "src/app/calls.cpp:3: open \\(C library\\)\nsrc/app/calls.cpp:4: exists \\(std::filesystem\\)\nsrc/app/calls.cpp:5: ifstream \\(file stream\\)\nsrc/app/calls.cpp:7: stat \\(C library\\)\n$")

# Code names no design document it was written from (scripts/check_source_words.sh).
add_test(NAME source_words_check COMMAND sh ${CMAKE_SOURCE_DIR}/scripts/check_source_words.sh ${CMAKE_SOURCE_DIR})
set_tests_properties(source_words_check PROPERTIES LABELS unit)
