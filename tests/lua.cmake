# Lua cases run inside game-host, the way the scripts really run.
#
# Every directory tests/lua/<case>/ is one ctest, named lua_<case>, label "lua":
#   script/main.lua   the entry script (plus any other files the case needs).
#   pack              (optional, any content) the case's files, everything except pack, run.py
#                     and args, are packed with scp into data.scp in a fresh assets directory,
#                     which holds nothing else; the scripts are then read from the pack.
#                     Without it the case directory itself is the assets directory.
#   args              (optional) extra game-host options, split like a shell command line;
#                     {CASE_DIR}, {BIN_DIR} and {WORK_DIR} are replaced by those directories.
#   run.py            (optional) the case runs itself: `python3 run.py GAME_HOST BIN_DIR CASE_DIR`
#                     in a fresh working directory; it sets up what it needs (servers, packs),
#                     runs game-host itself and passes with exit code 0 (77: skipped, for a
#                     case that cannot run here). pack, args and script/ are then the script's
#                     business (a case may run another case's game).
# Otherwise the test runs (tests/lua_harness.py does the set-up):
#   game-host --assets ASSETS --writable WORK/writable --fps 0 --frames 600 --strict [args]
# and passes when game-host exits with 0. A case ends with host.exit(0) on success.
# --strict makes every failure show: any script error the engine reports (a failed assert()
# in main.lua, a scheduled function or a callback) ends the run after that frame with exit
# code 1; a main.lua that does not run to its end is a boot failure (4); reaching the 600th
# frame without host.exit gives 3; host.exit(n) gives n. A case that provokes reported
# errors on purpose puts --no-strict (and --require-exit, if it still wants the exit check)
# in its args. Under the sanitizer build the same cases run; a case that does not pass
# --no-jvm gets ASAN_OPTIONS handle_segv=0:detect_leaks=0, which the JVM needs.
file(GLOB _lua_cases LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/lua/*)
if(GR_SANITIZE)
  set(_lua_sanitize 1)
else()
  set(_lua_sanitize 0)
endif()
foreach(_dir ${_lua_cases})
  if(NOT IS_DIRECTORY ${_dir})
    continue()
  endif()
  get_filename_component(_case ${_dir} NAME)
  set(_work ${CMAKE_BINARY_DIR}/lua-cases/${_case})
  file(MAKE_DIRECTORY ${_work})
  if(EXISTS ${_dir}/run.py)
    add_test(NAME lua_${_case}
      COMMAND ${Python3_EXECUTABLE} ${_dir}/run.py $<TARGET_FILE:game-host> ${CMAKE_BINARY_DIR}/bin ${_dir}
      WORKING_DIRECTORY ${_work})
    # A case that cannot run on this machine exits with 77 (skipped, with its reason printed).
    set_tests_properties(lua_${_case} PROPERTIES TIMEOUT 300 LABELS lua SKIP_RETURN_CODE 77)
    if(GR_SANITIZE)
      set_tests_properties(lua_${_case} PROPERTIES ENVIRONMENT
        "GR_SANITIZE=1;ASAN_OPTIONS=handle_segv=0:detect_leaks=0:abort_on_error=0")
    endif()
  else()
    add_test(NAME lua_${_case}
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/lua_harness.py
        $<TARGET_FILE:game-host> $<TARGET_FILE:scp> ${_dir} ${_work} ${CMAKE_BINARY_DIR}/bin ${_lua_sanitize})
    set_tests_properties(lua_${_case} PROPERTIES TIMEOUT 180 LABELS lua)
  endif()
endforeach()
