# Resident memory under the packet soak, the collector told of native memory or not.
gr_bench(bench_soak game_static)
target_include_directories(bench_soak PRIVATE ${CMAKE_SOURCE_DIR}/tests/game)
