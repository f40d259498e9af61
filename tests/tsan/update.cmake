# The hot update's worker threads, transfers and message list under ThreadSanitizer: the
# downloader's and the update manager's own tests against their real servers.
foreach(_t test_assets_manager test_assets_manager_reasons test_update_manager)
  add_executable(tsan_update_${_t} ${CMAKE_CURRENT_SOURCE_DIR}/game/${_t}.cpp)
  target_link_libraries(tsan_update_${_t} PRIVATE game_static GTest::gtest GTest::gtest_main)
  target_include_directories(tsan_update_${_t} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support)
  add_test(NAME tsan_update_${_t} COMMAND tsan_update_${_t})
  set_tests_properties(tsan_update_${_t} PROPERTIES TIMEOUT 300 LABELS game)
endforeach()
