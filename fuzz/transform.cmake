# Handshake packets as they arrive from a peer.
gr_fuzz(fuzz_handshake lib_codec)
