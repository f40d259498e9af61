// Connection-free use of the codec: encode a SmartData to wire bytes, or decode
// wire bytes into messages, through the real walker, stream codec and builder.
//
//   codec::CodecCook cook;
//   cook.Init();
//   cook.Encode(msg);                  // bytes collect inside the cook
//   cook.GetRAWData(&bytes, false);    // ... and are moved out
//   cook.Encode(msg, &bytes);          // or go straight to a buffer of yours
//   cook.Decode(&bytes);               // complete messages are kept ...
//   cook.TakeMessage(out);             // ... until taken, oldest first
#pragma once
#include <deque>
#include <vector>

#include "SmartData.h"
#include "base/Buffer.h"
#include "codec.h"
#include "datactrl.h"

namespace codec {

namespace tiny {
class TinyCodec;
}

class CodecCook {
 public:
  // Pass-through controller: moves bytes between the codec and two borrowed buffers.
  class FakeDataCtrl : public DataCtrller {
   public:
    FakeDataCtrl() : m_pBuffIn(nullptr), m_pBuffOut(nullptr) {}
    // Moves all of the input buffer to pBufIn.
    size_t ReadData(service::CBuffer* pBufIn) override;
    // Copies all of buf to the output buffer; the codec then drains it.
    size_t WriteData(service::CBuffer* buf) override;
    void SetInput(service::CBuffer* in) { m_pBuffIn = in; }
    void SetOutput(service::CBuffer* out) { m_pBuffOut = out; }

   private:
    service::CBuffer* m_pBuffIn;
    service::CBuffer* m_pBuffOut;
  };

  CodecCook();
  virtual ~CodecCook();

  // Makes and wires walker, stream codec, builder and pass-through controller.
  // False if already initialised or a piece refuses to start.
  bool Init();
  void Destroy();

  // Encode's result for a walker that is not exactly a CEncoder.
  static constexpr int ERR_FOREIGN_ENCODER = -10000;
  // The walker's result; -1 without walker or codec, ERR_FOREIGN_ENCODER.
  int Encode(const SmartData& msg);
  // The same, with the bytes appended straight to out instead of collecting inside.
  int Encode(const SmartData& msg, service::CBuffer* out);
  // Copies (keep) or moves the encoded bytes to out; the count.
  int GetRAWData(service::CBuffer* out, bool keep);
  // Feeds bytes to the parser (all of in is taken); Poll's result. Bytes of an
  // incomplete item stay inside the codec until more arrive.
  int Decode(service::CBuffer* in);
  // The builder's message callback.
  static void MessageIn(void* msg, void* cook);

  // Decoded messages wait here until taken.
  size_t MessageCount() const { return m_msgs.size(); }
  bool TakeMessage(SmartData& out);
  std::vector<SmartData> TakeMessages();
  // The last decoded message (a copy the cook keeps), or null.
  const SmartData* LastMessage() const { return m_pLastMsg; }

  CodecBase* codec() const { return m_pCodec; }

 private:
  CodecCook(const CodecCook&) = delete;
  CodecCook& operator=(const CodecCook&) = delete;

  Encoder* m_pEncoder;
  Decoder* m_pDecoder;
  CodecBase* m_pCodec;
  FakeDataCtrl* m_pFakeCtrl;
  const SmartData* m_pLastMsg;
  service::CBuffer m_buffRaw;
  SmartData m_lastMsg;
  std::deque<SmartData> m_msgs;
  tiny::TinyCodec* m_pTiny;  // m_pCodec as made by Init, with its pass-through controller
};

}  // namespace codec
