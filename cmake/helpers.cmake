# A static library from every .cpp of the given directories (not recursive).
# An area with no sources yet still yields a linkable (empty) library.
function(gr_glob_library name)
  set(srcs)
  foreach(dir ${ARGN})
    file(GLOB s CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.c)
    list(APPEND srcs ${s})
  endforeach()
  if(NOT srcs)
    set(srcs ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  # Objects first, so a shared library can take them whole as well. Usage
  # requirements are set on ${name}_obj and reach users of ${name}.
  add_library(${name}_obj OBJECT ${srcs})
  add_library(${name} STATIC)
  target_link_libraries(${name} PUBLIC ${name}_obj)
endfunction()

# One GoogleTest executable per tests/<group>/test_*.cpp, linked with `libs`.
function(gr_gtest_dir group)
  file(GLOB files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${group}/test_*.cpp)
  foreach(f ${files})
    get_filename_component(base ${f} NAME_WE)
    set(exe ${group}_${base})
    add_executable(${exe} ${f})
    target_link_libraries(${exe} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main GTest::gmock)
    target_include_directories(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support)
    target_compile_definitions(${exe} PRIVATE
      GR_SOURCE_DIR="${CMAKE_SOURCE_DIR}" GR_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
      GR_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}/${group}")
    add_test(NAME ${exe} COMMAND ${exe})
    set_tests_properties(${exe} PROPERTIES TIMEOUT 300 LABELS ${group})
  endforeach()
endfunction()

# Python tests: tests/<group>/test_*.py, run as `python3 FILE BIN_DIR SOURCE_DIR`.
function(gr_pytest_dir group)
  file(GLOB files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${group}/test_*.py)
  foreach(f ${files})
    get_filename_component(base ${f} NAME_WE)
    add_test(NAME ${group}_${base}_py COMMAND ${Python3_EXECUTABLE} ${f} ${CMAKE_BINARY_DIR}/bin ${CMAKE_SOURCE_DIR})
    set_tests_properties(${group}_${base}_py PROPERTIES TIMEOUT 300 LABELS ${group})
  endforeach()
endfunction()

# A benchmark executable bench/<name>.cpp linked with Google Benchmark and `libs`.
function(gr_bench name)
  add_executable(${name} ${CMAKE_SOURCE_DIR}/bench/${name}.cpp)
  target_link_libraries(${name} PRIVATE ${ARGN} benchmark::benchmark)
  target_compile_definitions(${name} PRIVATE GR_SOURCE_DIR="${CMAKE_SOURCE_DIR}" GR_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
  set_property(GLOBAL APPEND PROPERTY GR_BENCHES ${name})
endfunction()

# A fuzz target fuzz/<name>.cpp defining LLVMFuzzerTestOneInput.
# Always built as a corpus replayer (a ctest over fuzz/corpus/<name>);
# with GR_FUZZ (clang) also as a libFuzzer binary <name>_fuzzer.
function(gr_fuzz name)
  add_executable(${name}_replay ${CMAKE_SOURCE_DIR}/fuzz/${name}.cpp ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
  target_link_libraries(${name}_replay PRIVATE ${ARGN})
  add_test(NAME fuzz_replay_${name} COMMAND ${name}_replay ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name})
  set_tests_properties(fuzz_replay_${name} PROPERTIES TIMEOUT 300 LABELS fuzz)
  if(GR_FUZZ)
    add_executable(${name}_fuzzer ${CMAKE_SOURCE_DIR}/fuzz/${name}.cpp)
    target_compile_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${name}_fuzzer PRIVATE ${ARGN})
    set_property(GLOBAL APPEND PROPERTY GR_FUZZERS ${name}_fuzzer)
  endif()
endfunction()

# Adds game sources, include directories and libraries to both builds of a fuzz target
# (its replayer and, with GR_FUZZ, its fuzzer):
#   gr_fuzz_uses(NAME SOURCES file... INCLUDES dir... LIBS lib...)
function(gr_fuzz_uses name)
  cmake_parse_arguments(U "" "" "SOURCES;INCLUDES;LIBS" ${ARGN})
  foreach(t ${name}_replay ${name}_fuzzer)
    if(TARGET ${t})
      target_sources(${t} PRIVATE ${U_SOURCES})
      target_include_directories(${t} PRIVATE ${U_INCLUDES})
      if(U_LIBS)
        target_link_libraries(${t} PRIVATE ${U_LIBS})
      endif()
    endif()
  endforeach()
endfunction()
