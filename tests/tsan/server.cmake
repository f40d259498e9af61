# game-server's event loops and acceptor, and game-load's threads, under ThreadSanitizer:
# the multi-threaded server tests, run against the TSan builds of both programs.
add_test(NAME tsan_game_server_defences_py
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tools/test_game_server_defences.py
          ${CMAKE_BINARY_DIR}/bin ${CMAKE_SOURCE_DIR})
set_tests_properties(tsan_game_server_defences_py PROPERTIES TIMEOUT 300 LABELS tools)
