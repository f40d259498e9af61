// The message builder: turns codec events into one SmartData tree per message and
// hands each finished message to a callback or to MessageIn().
#pragma once
#include <vector>

#include "SmartData.h"
#include "codec.h"

namespace codec {

class CDecoder : public virtual Decoder {
 public:
  typedef void (*MessageCallback)(void* message, void* context);

  // Both may be null; with a callback set, MessageIn() is not called.
  CDecoder(MessageCallback callback = nullptr, void* context = nullptr);
  ~CDecoder() override;

  // 0 when applied, -1 when refused (nothing changes then).
  int addIntToList(const int& v) override;
  int addFloatToList(const float& v) override;
  int addListToList() override;
  int addMapToList() override;
  int addStringToList(const char* data, int len) override;
  int addStringToMap(const MapKey& key, const char* data, int len) override;
  int addIntToMap(const MapKey& key, const int& v) override;
  int addFloatToMap(const MapKey& key, const float& v) override;
  int addListToMap(const MapKey& key) override;
  int addMapToMap(const MapKey& key) override;
  int beginWithList() override;
  int beginWithMap() override;
  int endList() override;
  int endMap() override;

  bool Begin() override { return true; }
  // Abandons the message under construction.
  void End() override;

  // Each finished message when no callback is set; the message lives until this
  // returns (keep a copy: it shares the payload).
  virtual void MessageIn(const SmartData& message);

  // Open containers, outermost first (empty between messages).
  size_t depth() const { return m_stack.size(); }

 protected:
  void setCallback(MessageCallback callback, void* context) {
    m_pfnCallback = callback;
    m_pContext = context;
  }

 private:
  SmartData* _innerList();
  SmartData* _innerMap();
  int _end(SmartData::SDType t);

  // Each entry shares its holder with the element stored for it in its parent.
  std::vector<SmartData> m_stack;
  MessageCallback m_pfnCallback;
  void* m_pContext;
};

}  // namespace codec
