// zlib stream compressor: deflate level 8 out, inflate in, sync flush on every call.
#include "compressor/GZip.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/Buffer.h"
#include "platform/assert.h"
#include "base/Factory.h"
#include "platform/syslog.h"

namespace service {

namespace {

// zlib counts in uInt; larger areas are handed over in slices.
inline uInt clampCount(size_t n) { return n > UINT_MAX ? UINT_MAX : static_cast<uInt>(n); }

// zlib checks only the major number of the version it is given.
const char kZlibVersion[] = "1.2.3";

}  // namespace

CGZipCompressor::CGZipCompressor() : m_bufTmp(static_cast<unsigned char*>(std::malloc(kTmpSize))) {
  PLATFORM_ASSERT(m_bufTmp);
  // Zeroed streams make the End calls of the destructor safe before begin().
  std::memset(&m_incoming, 0, sizeof(m_incoming));
  std::memset(&m_outgoing, 0, sizeof(m_outgoing));
}

CGZipCompressor::~CGZipCompressor() {
  inflateEnd(&m_incoming);
  deflateEnd(&m_outgoing);
  std::free(m_bufTmp);
}

int CGZipCompressor::begin() {
  for (z_stream* s : {&m_incoming, &m_outgoing}) {
    s->next_in = Z_NULL;
    s->avail_in = 0;
    s->zalloc = Z_NULL;
    s->zfree = Z_NULL;
    s->opaque = Z_NULL;
  }
  if (inflateInit_(&m_incoming, kZlibVersion, static_cast<int>(sizeof(z_stream))) != Z_OK) return -1;
  if (deflateInit_(&m_outgoing, kLevel, kZlibVersion, static_cast<int>(sizeof(z_stream))) != Z_OK) return -1;
  return 0;
}

int CGZipCompressor::end() {
  int result = 0;
  int ret = inflateEnd(&m_incoming);
  if (ret != Z_OK) {
    CORE_LOG(" inflateEnd failed  ret:%d\n", ret);
    result = -1;
  }
  m_outgoing.next_out = Z_NULL;
  m_outgoing.avail_out = 0;
  ret = deflateEnd(&m_outgoing);
  if (ret != Z_OK) {
    CORE_LOG("WARNING:GZip <end> deflateEnd failed  ret:%d\n", ret);
    result = -1;
  }
  return result;
}

// Runs the whole input through one stream in slices, the output going through the
// scratch area into pOut; len is left at what was not taken. Stops early, input
// left, once maxOut bytes were appended.
int CGZipCompressor::_run(bool inflating, const void* in, size_t& len, CBuffer* pOut, size_t maxOut) {
  z_stream& s = inflating ? m_incoming : m_outgoing;
  const size_t before = pOut->GetLength();
  const Bytef* src = static_cast<const Bytef*>(in);
  size_t rest = len;
  int result = 0;
  do {
    uInt slice = clampCount(rest);
    s.next_in = const_cast<Bytef*>(src);
    s.avail_in = slice;
    do {
      s.next_out = m_bufTmp;
      s.avail_out = kTmpSize;
      // deflate never reports Z_BUF_ERROR after a call that filled the area.
      int status = inflating ? inflate(&s, Z_SYNC_FLUSH) : deflate(&s, Z_SYNC_FLUSH);
      if (inflating && status == Z_BUF_ERROR && s.avail_in == 0 && s.avail_out == kTmpSize) break;
      if (status != Z_OK) {
        if (inflating)
          CORE_LOG(" !!!!! status not Z_OK status:%d len:%ld m_incoming.avail_in:%d\n", status,
                   static_cast<long>(len), static_cast<int>(s.avail_in));
        result = -1;
        break;
      }
      size_t n = kTmpSize - s.avail_out;
      if (n > 0 && pOut->Add(m_bufTmp, n) < 0) {
        result = -1;  // the stream has moved on: these bytes are lost to the peer
        break;
      }
      // The rest of the input waits; what zlib holds back of the input already
      // taken is at most a few hundred bytes and comes out with the next call.
      if (s.avail_in > 0 && pOut->GetLength() - before >= maxOut) break;
    } while (s.avail_out == 0);
    size_t used = slice - s.avail_in;
    src += used;
    rest -= used;
    if (result < 0 || used < slice) break;
  } while (rest > 0);
  len = rest;
  s.next_in = Z_NULL;
  s.avail_in = 0;
  if (result < 0) return -1;
  return static_cast<int>(pOut->GetLength() - before);
}

int CGZipCompressor::compress(const void* in, size_t& len, CBuffer* pOut) {
  PLATFORM_ASSERT(in);
  PLATFORM_ASSERT(pOut);
  PLATFORM_ASSERT(len > 0);
  return _run(false, in, len, pOut, static_cast<size_t>(-1));
}

int CGZipCompressor::decompress(const void* in, size_t& len, CBuffer* pOut) {
  PLATFORM_ASSERT(in);
  PLATFORM_ASSERT(pOut);
  PLATFORM_ASSERT(len > 0);
  return _run(true, in, len, pOut, static_cast<size_t>(-1));
}

int CGZipCompressor::decompress_bounded(const void* in, size_t& len, CBuffer* pOut, size_t maxOut) {
  PLATFORM_ASSERT(in);
  PLATFORM_ASSERT(pOut);
  PLATFORM_ASSERT(len > 0);
  return _run(true, in, len, pOut, maxOut);
}

int CGZipCompressor::compress(const void* in, size_t& len, void* out, size_t maxLen) {
  PLATFORM_ASSERT(out);
  PLATFORM_ASSERT(maxLen);
  PLATFORM_ASSERT(len > 0);
  uInt room = clampCount(maxLen);
  if (in) {
    m_outgoing.next_in = const_cast<Bytef*>(static_cast<const Bytef*>(in));
    m_outgoing.avail_in = clampCount(len);
  }
  size_t fed = in ? m_outgoing.avail_in : 0;
  m_outgoing.next_out = static_cast<Bytef*>(out);
  m_outgoing.avail_out = room;
  int status = deflate(&m_outgoing, Z_SYNC_FLUSH);
  if (status != Z_OK) {
    if (in) PLATFORM_ASSERT(status == Z_OK);
    return -1;
  }
  if (in) {
    len -= fed - m_outgoing.avail_in;
    m_outgoing.next_in = Z_NULL;
    m_outgoing.avail_in = 0;
  } else {
    len = m_outgoing.avail_in;
  }
  return static_cast<int>(room - m_outgoing.avail_out);
}

int CGZipCompressor::decompress(const void* in, size_t& len, void* out, size_t maxLen) {
  PLATFORM_ASSERT(out);
  PLATFORM_ASSERT(maxLen > 0);
  if (in) PLATFORM_ASSERT(len > 0);
  uInt room = clampCount(maxLen);
  if (in) {
    m_incoming.next_in = const_cast<Bytef*>(static_cast<const Bytef*>(in));
    m_incoming.avail_in = clampCount(len);
  }
  size_t fed = in ? m_incoming.avail_in : 0;
  m_incoming.next_out = static_cast<Bytef*>(out);
  m_incoming.avail_out = room;
  int status = inflate(&m_incoming, Z_SYNC_FLUSH);
  if (status != Z_OK) {
    if (in) {
      m_incoming.next_in = Z_NULL;
      m_incoming.avail_in = 0;
    }
    return -1;
  }
  if (in) {
    len -= fed - m_incoming.avail_in;
    m_incoming.next_in = Z_NULL;
    m_incoming.avail_in = 0;
  } else {
    len = m_incoming.avail_in;
  }
  return static_cast<int>(room - m_incoming.avail_out);
}

}  // namespace service

namespace {
// The compressors by name (one entry each); the connection's is the one for a null name.
const service::Implementation<service::ICompressor> kCompressors[] = {
    service::implementation<service::ICompressor, service::CGZipCompressor>(nullptr),
};
}  // namespace

extern "C" service::ICompressor* CreateCompressor(const char* name) {
  const service::Implementation<service::ICompressor>* e = service::findImplementation(kCompressors, name);
  return e ? e->make() : nullptr;
}

extern "C" void DestroyCompressor(service::ICompressor* c) { delete c; }
