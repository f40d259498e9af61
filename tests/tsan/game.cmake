# The threaded game code under ThreadSanitizer: the update workers and transfers, the
# network client and manager, the platform log and scheduler (unit tests), and game-host
# running the Lua cases that exercise them. The JVM is not instrumented: its own reports
# are suppressed by tests/tsan/jvm.supp (the Makefile's tsan target passes it).
# (tests/tsan/update.cmake runs the downloader's and update manager's own tests.)
set(_tsan_game_tests
  game/test_assets_manager_install game/test_netclient game/test_netclient_budget game/test_netclient_server
  game/test_netmgr game/test_pack
  platform/test_director platform/test_file_utils platform/test_script_engine)
foreach(t ${_tsan_game_tests})
  get_filename_component(group ${t} DIRECTORY)
  get_filename_component(base ${t} NAME)
  set(f ${CMAKE_CURRENT_SOURCE_DIR}/${t}.cpp)
  if(NOT EXISTS ${f})
    continue()
  endif()
  set(exe ${group}_${base})
  add_executable(${exe} ${f})
  target_link_libraries(${exe} PRIVATE game_static GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support)
  target_compile_definitions(${exe} PRIVATE
    GR_SOURCE_DIR="${CMAKE_SOURCE_DIR}" GR_BIN_DIR="${CMAKE_BINARY_DIR}/bin" GR_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}/${group}")
  add_test(NAME tsan_${exe} COMMAND ${exe})
  set_tests_properties(tsan_${exe} PROPERTIES TIMEOUT 600 LABELS tsan)
endforeach()

# The Java classes the JVM case loads.
include(${CMAKE_CURRENT_SOURCE_DIR}/java.cmake)

# Lua cases in game-host: the network, the hot update (worker threads), the host's
# watcher and console, the lifecycle; one with the JVM.
set(_tsan_lua_cases net_echo net_events net_raw net_packets net_keep net_bounds
  update_chain update_checks update_limits update_teardown update_kept update_allornothing
  update_serverlist update_archives host_watch host_console host_test_runner shell_lifecycle java_bridge)
foreach(_case ${_tsan_lua_cases})
  set(_dir ${CMAKE_CURRENT_SOURCE_DIR}/lua/${_case})
  if(NOT IS_DIRECTORY ${_dir})
    continue()
  endif()
  set(_work ${CMAKE_BINARY_DIR}/lua-cases/${_case})
  file(MAKE_DIRECTORY ${_work})
  if(EXISTS ${_dir}/run.py)
    add_test(NAME tsan_lua_${_case}
      COMMAND ${Python3_EXECUTABLE} ${_dir}/run.py $<TARGET_FILE:game-host> ${CMAKE_BINARY_DIR}/bin ${_dir}
      WORKING_DIRECTORY ${_work})
  else()
    add_test(NAME tsan_lua_${_case}
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/lua_harness.py
        $<TARGET_FILE:game-host> $<TARGET_FILE:scp> ${_dir} ${_work} ${CMAKE_BINARY_DIR}/bin 1)
  endif()
  # GR_SANITIZE: the cases' memory bounds do not hold under a sanitizer's shadow memory.
  set_tests_properties(tsan_lua_${_case} PROPERTIES TIMEOUT 600 LABELS tsan ENVIRONMENT "GR_SANITIZE=1")
endforeach()
