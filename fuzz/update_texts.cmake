# Signature, public-key and secret-key texts (the game's parsers and the publishing tools').
gr_fuzz(fuzz_update_sig)
gr_fuzz_uses(fuzz_update_sig
  SOURCES ${CMAKE_SOURCE_DIR}/game/update/UpdateSignature.cpp ${CMAKE_SOURCE_DIR}/tools/update-sign/update_keys.cpp
  INCLUDES ${CMAKE_SOURCE_DIR}/game ${CMAKE_SOURCE_DIR}/tools/update-sign
  LIBS platform_sys PkgConfig::SODIUM)
# The version file's text as the version check reads it.
gr_fuzz(fuzz_version_text)
gr_fuzz_uses(fuzz_version_text
  SOURCES ${CMAKE_SOURCE_DIR}/game/update/VersionText.cpp
  INCLUDES ${CMAKE_SOURCE_DIR}/game)
# The block-wise package signature check against libsodium's one-shot check.
gr_fuzz(fuzz_sig_stream)
gr_fuzz_uses(fuzz_sig_stream
  SOURCES ${CMAKE_SOURCE_DIR}/game/update/UpdateSignature.cpp
  INCLUDES ${CMAKE_SOURCE_DIR}/game
  LIBS platform_sys PkgConfig::SODIUM)
