# The byte buffer against libevent's evbuffer, and the memory pool against glibc malloc/free.
pkg_check_modules(GR_LIBEVENT IMPORTED_TARGET libevent_core)
if(GR_LIBEVENT_FOUND)
  gr_bench(bench_buffer lib_service PkgConfig::GR_LIBEVENT)
endif()
gr_bench(bench_mempool lib_service)
