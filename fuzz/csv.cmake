# The CSV table loader over arbitrary file bytes.
gr_fuzz(fuzz_csv game_static)
