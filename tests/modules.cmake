# The demo must keep running by itself: `make demo` as a test, in a work directory of its own.
add_test(NAME demo_run COMMAND sh ${CMAKE_SOURCE_DIR}/demo/run.sh ${CMAKE_BINARY_DIR})
set_tests_properties(demo_run PROPERTIES TIMEOUT 300 LABELS demo
  ENVIRONMENT "DEMO_WORK=${CMAKE_BINARY_DIR}/demo-test")
if(GR_SANITIZE)
  # A chapter may start the JVM, which handles SIGSEGV itself.
  set_property(TEST demo_run APPEND PROPERTY ENVIRONMENT "ASAN_OPTIONS=handle_segv=0:detect_leaks=0:abort_on_error=0")
endif()
