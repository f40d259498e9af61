# The settings file in writable storage, loaded and saved by the engine's user defaults.
gr_fuzz(fuzz_user_default platform_engine)
# The Java bridge's UTF-8 / UTF-16 conversions.
gr_fuzz(fuzz_java_utf platform_engine)
