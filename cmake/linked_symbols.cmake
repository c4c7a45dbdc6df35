# The build check that keeps the Linux build's boundary by what the build linked
# (scripts/check_linked_symbols.py): every object of the product's executable and modules, and of the
# static libraries they link, read with nm after the build. Included after every target is defined.

# The static libraries `target` links, directly or through others, added to the list `out`.
function(brivel_linked_libraries target out)
  set(found ${${out}})
  get_target_property(links ${target} LINK_LIBRARIES)
  foreach(link IN LISTS links)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
    if(NOT TARGET ${link} OR link IN_LIST found)
      continue()
    endif()
    get_target_property(imported ${link} IMPORTED)
    get_target_property(type ${link} TYPE)
    if(NOT imported AND type MATCHES "^(STATIC|OBJECT)_LIBRARY$")
      list(APPEND found ${link})
      brivel_linked_libraries(${link} found)
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# What ships: the executable and the modules it loads.
set(BRIVEL_PRODUCT_TARGETS brivel brivel-desktop brivel-window)
set(product_objects "")
set(product_libraries "")
foreach(target IN LISTS BRIVEL_PRODUCT_TARGETS)
  brivel_linked_libraries(${target} product_libraries)
endforeach()
foreach(target IN LISTS BRIVEL_PRODUCT_TARGETS product_libraries)
  list(APPEND product_objects "$<TARGET_OBJECTS:${target}>")
endforeach()
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/boundary/product_objects.txt
     CONTENT "$<JOIN:${product_objects},\n>\n")

find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME linked_symbols_check
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/check_linked_symbols.py
          --compile-commands ${CMAKE_BINARY_DIR}/compile_commands.json
          --objects ${CMAKE_BINARY_DIR}/boundary/product_objects.txt --source-dir ${CMAKE_SOURCE_DIR}
          --exceptions ${CMAKE_SOURCE_DIR}/scripts/linked_symbols_exceptions.txt)
set_tests_properties(linked_symbols_check PROPERTIES LABELS unit TIMEOUT 300)

# The evasions a reading of the source text missed, built as objects of their own: the check must
# report each of them, and nothing else. Built twice: a file to a unit, and all in one unity unit as
# the product's libraries are, where a call is still named after the source it is in (a header's
# inline code after the unit).
pkg_check_modules(BOUNDARY_GLIB REQUIRED IMPORTED_TARGET glib-2.0)
pkg_check_modules(BOUNDARY_CURL REQUIRED IMPORTED_TARGET libcurl)
find_package(fmt REQUIRED)
set(planted ${CMAKE_SOURCE_DIR}/scripts/testdata/linked_symbols)
foreach(unity IN ITEMS OFF ON)
  set(target brivel_planted_path_calls)
  set(test linked_symbols_check_finds_planted_calls)
  set(expected ${planted}/expected.txt)
  if(unity)
    string(APPEND target _unity)
    string(APPEND test _in_a_unity_unit)
    set(expected ${planted}/expected_unity.txt)
  endif()
  add_library(${target} OBJECT ${planted}/evasions.cpp ${planted}/fake_shell.cpp
              ${planted}/test_notification.cpp ${planted}/curl_files.cpp)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${unity} UNITY_BUILD_BATCH_SIZE 0)
  target_link_libraries(${target} PRIVATE PkgConfig::BOUNDARY_GLIB PkgConfig::BOUNDARY_CURL fmt::fmt)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/boundary/${target}.txt
       CONTENT "$<JOIN:$<TARGET_OBJECTS:${target}>,\n>\n")
  add_test(NAME ${test}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/check_linked_symbols.py
            --compile-commands ${CMAKE_BINARY_DIR}/compile_commands.json
            --objects ${CMAKE_BINARY_DIR}/boundary/${target}.txt --source-dir ${CMAKE_SOURCE_DIR}
            --expect ${expected})
  set_tests_properties(${test} PROPERTIES LABELS unit TIMEOUT 120)
endforeach()
