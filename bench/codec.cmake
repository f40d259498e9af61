# Message encode/decode against msgpack-c++ and nlohmann::json's MessagePack (header-only peers).
gr_bench(bench_codec lib_codec)
