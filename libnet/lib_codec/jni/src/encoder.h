// The message walker: emits the codec events of a SmartData tree, in tree order
// (maps in key order), leaving SD_NONE values out.
#pragma once
#include "SmartData.h"
#include "codec.h"

namespace codec {

class CEncoder : public Encoder {
 public:
  CEncoder() : m_pCodec(nullptr) {}
  ~CEncoder() override {}

  bool Begin() override { return m_pCodec != nullptr; }
  void End() override { m_pCodec = nullptr; }
  // False (keeping the attached codec) when one is attached already.
  bool Init(CodecBase* pCodec) override;
  // Non-negative on success, -1 on failure. A root string is taken to be one
  // already encoded message and goes to pushRawData unchanged.
  int EncodeMessage(const SmartData& message) override;

  CodecBase* codec() const { return m_pCodec; }

 private:
  int _EncodeList(const SDList& list);
  int _EncodeMap(const SDMap& map);

  CodecBase* m_pCodec;
};

}  // namespace codec
