# Build helpers shared by every module.

# Warnings for project code only (generated and third-party code does not use it).
add_library(tarn_warnings INTERFACE)
target_compile_options(tarn_warnings INTERFACE -Wall -Wextra -Werror)
# g++ 12 reports a false "mismatched new/delete" on Asio's coroutine frames (its own operator new and
# delete pair up, but the warning cannot see it through the inlined frame allocator).
target_compile_options(tarn_warnings INTERFACE -Wno-mismatched-new-delete)
if(TARN_SANITIZE)
  # The sanitizers' instrumentation hides from g++ 12 that a moved std::variant holding a std::string
  # (proxy/handler.hpp, OutboundConnect) is always initialised, and it reports -Wmaybe-uninitialized. The
  # plain build keeps the warning; ASan and UBSan check the real thing at run time.
  target_compile_options(tarn_warnings INTERFACE -Wno-maybe-uninitialized)
endif()

set(TARN_SRC_ROOT ${CMAKE_SOURCE_DIR}/tarn/src)

# tarn_add_module(<name> SOURCES ... [DEPS ...])
# One static library per module folder, named tarn_<name>; includes are rooted at tarn/src.
function(tarn_add_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(tarn_${name} STATIC ${M_SOURCES})
  target_include_directories(tarn_${name} PUBLIC ${TARN_SRC_ROOT})
  target_link_libraries(tarn_${name} PUBLIC ${M_DEPS} PRIVATE tarn_warnings)
endfunction()

# tarn_add_test(<name> SOURCES ... [DEPS ...] [ENV "A=1;B=2"] [LABELS ...])
# A GoogleTest executable test_<name> registered as one ctest entry.
function(tarn_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;ENV;LABELS" ${ARGN})
  add_executable(test_${name} ${T_SOURCES})
  target_link_libraries(test_${name} PRIVATE ${T_DEPS} tarn_test_support GTest::gtest GTest::gmock
                        GTest::gtest_main tarn_warnings)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  add_test(NAME ${name} COMMAND test_${name})
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT 300)
  if(T_ENV)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${T_ENV}")
  endif()
endfunction()

# tarn_add_test_entry(<entry> TARGET test_<name> [FILTER "Suite.*"] [ENV "A=1"] [LABELS ...])
# Another ctest entry of an existing test binary, for cases that need other option values
# (options are read once per process).
function(tarn_add_test_entry entry)
  cmake_parse_arguments(T "" "TARGET;FILTER" "ENV;LABELS" ${ARGN})
  set(args)
  if(T_FILTER)
    set(args --gtest_filter=${T_FILTER})
  endif()
  add_test(NAME ${entry} COMMAND ${T_TARGET} ${args})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  set_tests_properties(${entry} PROPERTIES LABELS "${T_LABELS}" TIMEOUT 300)
  if(T_ENV)
    set_tests_properties(${entry} PROPERTIES ENVIRONMENT "${T_ENV}")
  endif()
endfunction()

# The flags of code built with the address and undefined-behaviour sanitizers outside a TARN_SANITIZE
# build: the fuzz harnesses and the few tests that check a tear-down under them.
set(TARN_SANITIZER_COMPILE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
set(TARN_SANITIZER_LINK_FLAGS -fsanitize=address,undefined)

# tarn_sanitized_sources(<out-var> SOURCES ... [DEPS ...])
# Module sources compiled once with the sanitizers, however many harnesses and tests use them: each
# source becomes an object library of its own (created by its first user, whose DEPS give it its
# include paths and definitions), and <out-var> receives the list of those targets to link.
function(tarn_sanitized_sources out)
  cmake_parse_arguments(S "" "" "SOURCES;DEPS" ${ARGN})
  set(targets)
  foreach(src IN LISTS S_SOURCES)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
    string(MAKE_C_IDENTIFIER "tarn_san_${rel}" target)
    if(NOT TARGET ${target})
      add_library(${target} OBJECT ${src})
      target_include_directories(${target} PRIVATE ${TARN_SRC_ROOT})
      target_compile_options(${target} PRIVATE ${TARN_SANITIZER_COMPILE_FLAGS})
      target_link_libraries(${target} PUBLIC ${S_DEPS} PRIVATE tarn_warnings)
    endif()
    list(APPEND targets ${target})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# tarn_add_fuzz(<name> HARNESS h.cpp [SOURCES module sources compiled instrumented] [DEPS ...]
#               [CORPUS dir] [SECONDS n])
# Builds fuzz_<name> with ASan/UBSan around an LLVMFuzzerTestOneInput entry point and the in-tree
# driver, and registers a short ctest run (label fuzz) over its seed corpus plus mutations. The driver
# and the module sources are compiled once for all harnesses (tarn_sanitized_sources).
set(TARN_FUZZ_SECONDS 5 CACHE STRING "Seconds each fuzz harness runs under ctest")
function(tarn_add_fuzz name)
  if(NOT TARN_BUILD_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "HARNESS;CORPUS;SECONDS" "SOURCES;DEPS" ${ARGN})
  tarn_sanitized_sources(driver SOURCES ${CMAKE_SOURCE_DIR}/tarn/tests/fuzz/driver.cpp)
  tarn_sanitized_sources(objects SOURCES ${F_SOURCES} DEPS ${F_DEPS})
  add_executable(fuzz_${name} ${F_HARNESS})
  target_include_directories(fuzz_${name} PRIVATE ${TARN_SRC_ROOT})
  target_compile_options(fuzz_${name} PRIVATE ${TARN_SANITIZER_COMPILE_FLAGS})
  target_link_options(fuzz_${name} PRIVATE ${TARN_SANITIZER_LINK_FLAGS})
  target_link_libraries(fuzz_${name} PRIVATE ${driver} ${objects} ${F_DEPS} tarn_warnings)
  if(NOT F_SECONDS)
    set(F_SECONDS ${TARN_FUZZ_SECONDS})
  endif()
  set(corpus_args)
  if(F_CORPUS)
    set(corpus_args ${F_CORPUS})
  endif()
  add_test(NAME fuzz_${name} COMMAND fuzz_${name} -seconds=${F_SECONDS} ${corpus_args})
  set_tests_properties(fuzz_${name} PROPERTIES LABELS fuzz TIMEOUT 600
                       ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1;UBSAN_OPTIONS=print_stacktrace=1")
endfunction()

# tarn_add_e2e(<name> SCRIPT path.sh [TIMEOUT s] [ARGS arg...])
# An end-to-end test: a bash script that builds its own network namespaces (lib.sh) and runs the
# built programs and real peers inside them. It gets the build directory in TARN_BUILD_DIR and ARGS
# as its arguments (one script can back several entries).
function(tarn_add_e2e name)
  cmake_parse_arguments(E "" "SCRIPT;TIMEOUT" "ARGS" ${ARGN})
  if(NOT E_TIMEOUT)
    set(E_TIMEOUT 600)
  endif()
  add_test(NAME e2e_${name} COMMAND bash ${E_SCRIPT} ${E_ARGS})
  # A script that cannot run here (not root, a peer missing) exits 77: ctest shows it as skipped.
  set_tests_properties(e2e_${name} PROPERTIES LABELS e2e TIMEOUT ${E_TIMEOUT} SKIP_RETURN_CODE 77
                       ENVIRONMENT "TARN_BUILD_DIR=${CMAKE_BINARY_DIR};TARN_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()
