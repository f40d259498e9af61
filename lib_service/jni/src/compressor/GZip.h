// zlib stream compressor of one connection: one deflate stream for what it sends,
// one inflate stream for what it receives. Every call flushes with Z_SYNC_FLUSH so
// each chunk decodes on arrival while the dictionary carries over between chunks.
// The streams use the zlib wrapper (RFC 1950), not the gzip one.
#pragma once
#include <zlib.h>

#include "base/UnCopyable.h"
#include "compressor/ICompressor.h"

namespace service {

class CGZipCompressor : public ICompressor, public UnCopyable {
 public:
  // Size of the scratch area output is produced through.
  static const size_t kTmpSize = 10240;
  static const int kLevel = 8;

  CGZipCompressor();
  ~CGZipCompressor() override;

  int begin() override;
  int end() override;
  int compress(const void* in, size_t& len, void* out, size_t maxLen) override;
  int compress(const void* in, size_t& len, CBuffer* out) override;
  int decompress(const void* in, size_t& len, void* out, size_t maxLen) override;
  int decompress(const void* in, size_t& len, CBuffer* out) override;
  int decompress_bounded(const void* in, size_t& len, CBuffer* out, size_t maxOut) override;

 private:
  int _run(bool inflating, const void* in, size_t& len, CBuffer* pOut, size_t maxOut);

  z_stream m_incoming;  // inflate: the receiving side
  z_stream m_outgoing;  // deflate: the sending side
  unsigned char* m_bufTmp;
};

}  // namespace service
