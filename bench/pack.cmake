# Reading the resource pack against memcpy of the same bytes; name lookups.
gr_bench(bench_pack)
target_sources(bench_pack PRIVATE ${CMAKE_SOURCE_DIR}/game/app/FilePacket.cpp)
target_include_directories(bench_pack PRIVATE ${CMAKE_SOURCE_DIR}/game ${CMAKE_SOURCE_DIR}/lib_service/include)
