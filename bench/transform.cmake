# The transform stage against raw zlib, and the crypters against memcpy.
gr_bench(bench_transform lib_codec ZLIB::ZLIB)
gr_bench(bench_crypter lib_service)
