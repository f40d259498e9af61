# Java classes of the bridge tests, compiled against the host layer's classes into
# java-test-classes/; Lua cases put that directory on game-host's class path.
set(GR_TEST_CLASSES_DIR ${CMAKE_BINARY_DIR}/java-test-classes)
if(Java_JAVAC_EXECUTABLE AND TARGET host_java)
  file(GLOB_RECURSE _test_java CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/java/*.java)
  set(_test_java_stamp ${CMAKE_CURRENT_BINARY_DIR}/test_java.stamp)
  add_custom_command(OUTPUT ${_test_java_stamp}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${GR_TEST_CLASSES_DIR}
    COMMAND ${Java_JAVAC_EXECUTABLE} --release 17 -encoding UTF-8 -cp ${GR_HOST_CLASSES_DIR}
      -d ${GR_TEST_CLASSES_DIR} ${_test_java}
    COMMAND ${CMAKE_COMMAND} -E touch ${_test_java_stamp}
    DEPENDS ${_test_java} ${CMAKE_SOURCE_DIR}/platform/java/org/gameruntime/platform/EngineHelper.java
    COMMENT "javac: bridge test classes"
    VERBATIM)
  add_custom_target(test_java ALL DEPENDS ${_test_java_stamp})
  add_dependencies(test_java host_java)
endif()

# The in-process JVM test: game code plus the launcher game-host uses.
if(TARGET game_test_java_bridge)
  target_sources(game_test_java_bridge PRIVATE ${CMAKE_SOURCE_DIR}/tools/game-host/jvm_host.cpp)
  target_include_directories(game_test_java_bridge PRIVATE ${CMAKE_SOURCE_DIR}/tools/game-host)
  target_compile_definitions(game_test_java_bridge PRIVATE GR_TEST_CLASSES="${GR_TEST_CLASSES_DIR}")
  if(TARGET test_java)
    add_dependencies(game_test_java_bridge test_java)
  endif()
  if(GR_SANITIZE)
    # The JVM uses SIGSEGV itself and keeps memory the leak checker cannot account for.
    set_tests_properties(game_test_java_bridge PROPERTIES ENVIRONMENT "ASAN_OPTIONS=handle_segv=0:detect_leaks=0")
  endif()
endif()
