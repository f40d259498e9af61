# Signature, public-key and secret-key texts (the game's parsers and the publishing tools').
gr_fuzz(fuzz_update_sig)
foreach(_t fuzz_update_sig_replay fuzz_update_sig_fuzzer)
  if(TARGET ${_t})
    target_sources(${_t} PRIVATE ${CMAKE_SOURCE_DIR}/game/update/UpdateSignature.cpp
      ${CMAKE_SOURCE_DIR}/tools/update-sign/update_keys.cpp)
    target_include_directories(${_t} PRIVATE ${CMAKE_SOURCE_DIR}/game ${CMAKE_SOURCE_DIR}/tools/update-sign)
    target_link_libraries(${_t} PRIVATE platform_sys PkgConfig::SODIUM)
  endif()
endforeach()
# The version file's text as the version check reads it.
gr_fuzz(fuzz_version_text)
foreach(_t fuzz_version_text_replay fuzz_version_text_fuzzer)
  if(TARGET ${_t})
    target_sources(${_t} PRIVATE ${CMAKE_SOURCE_DIR}/game/update/VersionText.cpp)
    target_include_directories(${_t} PRIVATE ${CMAKE_SOURCE_DIR}/game)
  endif()
endforeach()
