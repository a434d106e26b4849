# The rules every CMake project of this repository builds by: the product's (the root) and the
# simulated Mac's (macsim/, which can be configured alone). Included once, by the top-level
# project, before any target.

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

option(VESPRIN_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(VESPRIN_FUZZ "Build the libFuzzer targets (needs clang)" OFF)

if(VESPRIN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VESPRIN_FUZZ needs clang: configure with CC=clang CXX=clang++")
  endif()
  # Fuzzing looks for what the sanitizers catch, and their runtimes serve the coverage
  # instrumentation in every program of the build.
  set(VESPRIN_SANITIZE ON)
endif()
if(VESPRIN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Warnings are errors for our own code only; add to each of our targets.
set(VESPRIN_WARNINGS -Wall -Wextra -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 reports false -Wrestrict overlaps inside std::string at -O2 (its bug 105329).
  list(APPEND VESPRIN_WARNINGS -Wno-restrict)
endif()
function(vesprin_target_defaults target)
  target_compile_options(${target} PRIVATE ${VESPRIN_WARNINGS})
endfunction()

# A libFuzzer target, wherever its sources live; nothing unless VESPRIN_FUZZ is on. CTest runs
# it for a bounded time (label "fuzz") through fuzz/run-target, from a corpus in the build tree
# seeded with the files of SEEDS (a directory in the source tree), and keeps its figures
# (exec/s, coverage, corpus) in VESPRIN_FUZZ_RESULTS for fuzz/summary.
set(VESPRIN_FUZZ_SECONDS 30 CACHE STRING "Seconds each fuzz target runs under CTest")
set(VESPRIN_FUZZ_RESULTS "${CMAKE_BINARY_DIR}/fuzz-results")
set(VESPRIN_FUZZ_RUNNER "${CMAKE_CURRENT_LIST_DIR}/../fuzz/run-target")
function(vesprin_fuzz_target name)
  if(NOT VESPRIN_FUZZ)
    return()
  endif()
  cmake_parse_arguments(FUZZ "" "SEEDS" "SOURCES;LIBRARIES" ${ARGN})
  if(NOT FUZZ_SEEDS OR NOT IS_DIRECTORY "${FUZZ_SEEDS}")
    message(FATAL_ERROR "fuzz target ${name}: SEEDS must name its seed directory in the source tree")
  endif()
  add_executable(${name} ${FUZZ_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer ${VESPRIN_WARNINGS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${FUZZ_LIBRARIES})
  set(corpus "${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus")
  file(MAKE_DIRECTORY "${corpus}")
  add_test(NAME ${name}
    COMMAND "${VESPRIN_FUZZ_RUNNER}" "$<TARGET_FILE:${name}>" ${VESPRIN_FUZZ_SECONDS}
      "${VESPRIN_FUZZ_RESULTS}" "${corpus}" "${FUZZ_SEEDS}")
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()

# With VESPRIN_FUZZ every library of ours carries libFuzzer's coverage instrumentation, so a
# fuzz target is guided by the code it tests and not only by its harness. Called once all
# directories are read, so libraries declared after a fuzz target are covered too. A library
# loaded into programs that are not ours (target property VESPRIN_UNINSTRUMENTED) is left out.
function(vesprin_instrument_libraries directory)
  get_property(targets DIRECTORY "${directory}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(uninstrumented ${target} VESPRIN_UNINSTRUMENTED)
    if(type MATCHES "^(STATIC|SHARED|MODULE|OBJECT)_LIBRARY$" AND NOT uninstrumented)
      target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY "${directory}" PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    vesprin_instrument_libraries("${subdirectory}")
  endforeach()
endfunction()
if(VESPRIN_FUZZ)
  cmake_language(DEFER CALL vesprin_instrument_libraries "${CMAKE_SOURCE_DIR}")
endif()

# What foundation and the tests of every project need.
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
find_package(Threads REQUIRED)
# RE2 linked statically where its archive is there, so a daemon can be one static program.
find_library(VESPRIN_RE2_ARCHIVE NAMES libre2.a HINTS ${RE2_LIBRARY_DIRS})
if(VESPRIN_RE2_ARCHIVE)
  set_target_properties(PkgConfig::RE2 PROPERTIES
    INTERFACE_LINK_LIBRARIES "${VESPRIN_RE2_ARCHIVE};Threads::Threads")
endif()
find_package(nlohmann_json 3 REQUIRED)
find_package(GTest REQUIRED)

# One include root, the repository's: every header is named by its path in the tree
# ("foundation/json.h", "macsim/bundle/plist.h").
get_filename_component(VESPRIN_SOURCE_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
include_directories("${VESPRIN_SOURCE_ROOT}")

enable_testing()
include(GoogleTest)
