# game-wire's watcher against the stream codec's own reader, over arbitrary bytes.
gr_fuzz(fuzz_wire_tap wire_tap lib_codec)
