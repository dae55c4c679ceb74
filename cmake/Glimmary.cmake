# Shared helpers for the project's targets.

# glimmary_library(<target> [SOURCES ...] [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A static library with its public headers in include/.
function(glimmary_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${target} STATIC ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                          PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} INTERFACE ${ARG_PUBLIC_LIBS})
  endif()
endfunction()

# glimmary_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [ENV ...] [TIMEOUT s])
# A GoogleTest binary registered with ctest; label defaults to "unit".
function(glimmary_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Test helpers shared across the tree (tests/support/...).
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # A sanitizer build runs several times slower; its hang guard is wider by the same measure.
  if(GLIMMARY_TEST_TIMEOUT_SCALE)
    math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * ${GLIMMARY_TEST_TIMEOUT_SCALE}")
  endif()
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
                       ENVIRONMENT "GLIMMARY_SOURCE_DIR=${CMAKE_SOURCE_DIR};${ARG_ENV}")
endfunction()

# glimmary_embed(<target> <symbol-prefix> <file>...)
# Adds an assembler unit that embeds each file with .incbin. For file i the symbols
# <prefix>_<i>_begin and <prefix>_<i>_end (extern "C" const unsigned char[]) are defined.
function(glimmary_embed target prefix)
  set(asm "${CMAKE_CURRENT_BINARY_DIR}/${prefix}.S")
  set(content "    .section .rodata\n")
  set(i 0)
  foreach(file ${ARGN})
    string(APPEND content "    .global ${prefix}_${i}_begin\n    .global ${prefix}_${i}_end\n"
                          "    .balign 16\n${prefix}_${i}_begin:\n    .incbin \"${file}\"\n"
                          "${prefix}_${i}_end:\n    .byte 0\n")
    math(EXPR i "${i} + 1")
  endforeach()
  string(APPEND content "    .section .note.GNU-stack,\"\",@progbits\n")
  file(GENERATE OUTPUT "${asm}" CONTENT "${content}")
  set_source_files_properties("${asm}" PROPERTIES OBJECT_DEPENDS "${ARGN}")
  target_sources(${target} PRIVATE "${asm}")
endfunction()

# The program's version and package identity (one place for both).
include(${CMAKE_CURRENT_LIST_DIR}/GlimmaryIdentity.cmake)
