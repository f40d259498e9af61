// Stream compressor interface and its exported factory.
#pragma once
#include <cstddef>

namespace service {

class CBuffer;

class ICompressor {
 public:
  virtual ~ICompressor() {}
  // Starts both streams: 0, or -1 when one cannot be initialised.
  virtual int begin() = 0;
  // Ends both streams: 0, or -1 when either end failed.
  virtual int end() = 0;
  // One call into a caller's area; returns bytes written or -1, len = input left.
  // A null `in` collects output still pending in the stream.
  virtual int compress(const void* in, size_t& len, void* out, size_t maxLen) = 0;
  // Appends everything len bytes produce; returns bytes appended or -1, len = input left.
  virtual int compress(const void* in, size_t& len, CBuffer* out) = 0;
  virtual int decompress(const void* in, size_t& len, void* out, size_t maxLen) = 0;
  virtual int decompress(const void* in, size_t& len, CBuffer* out) = 0;
  // As the buffer form, but stops once at least maxOut bytes were appended while
  // input remains (len then holds it), so hostile input cannot make the output
  // grow without limit. It may overshoot maxOut by one scratch area and what the stream
  // still holds of the input it took (a few KiB at most).
  virtual int decompress_bounded(const void* in, size_t& len, CBuffer* out, size_t maxOut) = 0;
};

}  // namespace service

// Null name: a zlib stream compressor; any other name: null.
extern "C" service::ICompressor* CreateCompressor(const char* name);
extern "C" void DestroyCompressor(service::ICompressor* c);
