# The select dispatcher's pass against a direct select() over the same descriptors.
gr_bench(bench_dispatch lib_service)
