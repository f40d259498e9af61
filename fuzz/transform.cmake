# Handshake packets as they arrive from a peer.
gr_fuzz(fuzz_handshake lib_codec)
# Server bytes through the transform stage (inflate, decrypt) and the parser under a bound.
gr_fuzz(fuzz_transform lib_codec)
