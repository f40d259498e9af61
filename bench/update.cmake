# Hot update: the unpacker against `unzip -q`, the downloader's transfer against `curl`.
gr_bench(bench_update game_static)
