# The update package unpacker (minizip reader, link-free writer) over arbitrary bytes.
gr_fuzz(fuzz_unzip)
gr_fuzz_uses(fuzz_unzip
  SOURCES ${CMAKE_SOURCE_DIR}/game/update/PackageUnpacker.cpp ${CMAKE_SOURCE_DIR}/game/update/ZipArchive.cpp
    ${CMAKE_SOURCE_DIR}/game/update/StorageFiles.cpp
  INCLUDES ${CMAKE_SOURCE_DIR}/game
  LIBS PkgConfig::MINIZIP)
