# The resource pack reader over arbitrary bytes (the pack format's own code compiled in).
gr_fuzz(fuzz_pack)
foreach(_t fuzz_pack_replay fuzz_pack_fuzzer)
  if(TARGET ${_t})
    target_sources(${_t} PRIVATE ${CMAKE_SOURCE_DIR}/game/app/FilePacket.cpp)
    target_include_directories(${_t} PRIVATE ${CMAKE_SOURCE_DIR}/game ${CMAKE_SOURCE_DIR}/lib_service/include)
  endif()
endforeach()
