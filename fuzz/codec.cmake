# The stream parser over arbitrary bytes, through the codec facade.
gr_fuzz(fuzz_poll lib_codec)
# Received messages into script packets and back, and script-built packets into messages.
gr_fuzz(fuzz_packet game_static)
