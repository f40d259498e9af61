# Script ping-pong against the native client's, and packet conversions against decoding.
gr_bench(bench_libnet game_static)
if(TARGET game-server)
  add_dependencies(bench_libnet game-server)
endif()
