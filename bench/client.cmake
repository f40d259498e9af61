# The client connection's ping-pong against raw TCP, and game-load runs; both
# start game-server (and game-load) from the build's bin directory.
if(TARGET netclient)
  gr_bench(bench_client netclient)
  add_dependencies(bench_client game-server game-load)
endif()
