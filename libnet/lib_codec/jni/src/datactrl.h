// The per-connection transform stage. Outgoing packed bytes are encrypted, then
// compressed; incoming bytes are decompressed, then decrypted. Each direction is
// one continuous stream, so both ends must feed the same bytes in the same order.
// It is also the codec's way to its connection: ReadData/WriteData are the hooks.
#pragma once
#include <cstddef>

namespace service {
class CBuffer;
class ICrypter;
class ICompressor;
}  // namespace service

namespace codec {

class DataCtrller {
 public:
  // Mode value that turns a transform on; anything else leaves it off.
  static const short kModeOn = 255;

  DataCtrller();
  virtual ~DataCtrller();
  DataCtrller(const DataCtrller&) = delete;
  DataCtrller& operator=(const DataCtrller&) = delete;

  // Chooses the transforms; false when already initialised or a transform cannot be made.
  virtual bool Init(short compressMode, short cryptMode);
  // Starts the compressor's streams (once); false when that fails.
  virtual bool Begin();
  // Ends the streams and destroys the transforms; Init may run again afterwards.
  virtual void End();
  // Appends decoded incoming bytes to `in`; returns how many.
  virtual size_t ReadData(service::CBuffer* in) = 0;
  // Takes packed bytes from the front of `out`; returns how many it took, 0 for
  // none, or (size_t)-1 on failure (the caller reads it as a signed count).
  virtual size_t WriteData(service::CBuffer* out) = 0;

  // Transforms len outgoing bytes onto `out`; 0 or -1; len becomes 0.
  int _PackData(const void* in, size_t& len, service::CBuffer* out);
  // Transforms len incoming bytes onto `out`; the count appended, or (size_t)-1
  // (or the crypter's nonzero result); len is left holding the bytes not consumed.
  // With a bound set, decoding stops once `out` holds that many bytes (input is
  // then left over and _HeldBack() is true): `out` is the parser's buffer, which
  // never needs more than one largest message to finish an item.
  size_t _UnpackData(const void* in, size_t& len, service::CBuffer* out);

  // Bound on the decoded bytes waiting in `out` (see _UnpackData); 0: none
  // (the default; a codec hands its own bound over when it is attached).
  void SetMaxMessage(size_t n) { m_nMaxMessage = n; }
  size_t GetMaxMessage() const { return m_nMaxMessage; }
  // The last _UnpackData left input undecoded because of the bound; the codec
  // reads again after parsing.
  bool _HeldBack() const { return m_bHeldBack; }

 protected:
  service::ICrypter* m_pCrypter;        // owned; null when encryption is off
  service::ICompressor* m_pCompressor;  // owned; null when compression is off
  bool m_bBegun;                        // the compressor's streams have been begun
  size_t m_nMaxMessage;                 // 0: decoded bytes are not bounded
  bool m_bHeldBack;                     // see _HeldBack
};

}  // namespace codec
