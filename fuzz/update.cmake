# The update package unpacker (minizip reader, link-free writer) over arbitrary bytes.
gr_fuzz(fuzz_unzip)
foreach(_t fuzz_unzip_replay fuzz_unzip_fuzzer)
  if(TARGET ${_t})
    target_sources(${_t} PRIVATE ${CMAKE_SOURCE_DIR}/game/update/PackageUnpacker.cpp
      ${CMAKE_SOURCE_DIR}/game/update/ZipArchive.cpp ${CMAKE_SOURCE_DIR}/game/update/StorageFiles.cpp)
    target_include_directories(${_t} PRIVATE ${CMAKE_SOURCE_DIR}/game)
    target_link_libraries(${_t} PRIVATE PkgConfig::MINIZIP)
  endif()
endforeach()
