# The stream parser over arbitrary bytes, through the codec facade.
gr_fuzz(fuzz_poll lib_codec)
