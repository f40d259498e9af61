# The Java bridge against a direct JNI call of the same method (same JVM, same run).
gr_bench(bench_java game_static)
target_sources(bench_java PRIVATE ${CMAKE_SOURCE_DIR}/tools/game-host/jvm_host.cpp)
target_include_directories(bench_java PRIVATE ${CMAKE_SOURCE_DIR}/tools/game-host)
target_compile_definitions(bench_java PRIVATE GR_TEST_CLASSES="${CMAKE_BINARY_DIR}/java-test-classes")
if(TARGET test_java)
  add_dependencies(bench_java test_java)
endif()
