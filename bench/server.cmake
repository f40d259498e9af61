# game-server across 1, 2, 4 and 8 event loops, driven by precomputed client streams.
gr_bench(bench_server lib_codec)
if(TARGET game-server)
  add_dependencies(bench_server game-server)
endif()
