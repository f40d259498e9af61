// The event vocabulary of the message codec and the interfaces built on it:
// ICodec (the 14 events), CodecBase (a stream codec), Decoder (an event sink
// with a lifecycle), Encoder (a tree walker).
#pragma once
#include <cstddef>

#include "map_key.h"

namespace codec {

// The largest message (wire bytes, header included) a connection accepts unless
// told otherwise: far above anything the game sends (its messages are a few KiB),
// low enough that a hostile peer cannot exhaust a phone's memory.
const size_t kDefaultMaxMessage = size_t(4) << 20;

class DataCtrller;
class SmartData;

// Results: negative on failure, non-negative otherwise (a decoder's results are
// not examined by the parser).
class ICodec {
 public:
  virtual ~ICodec() {}
  virtual int addIntToList(const int& v) = 0;
  virtual int addFloatToList(const float& v) = 0;
  virtual int addListToList() = 0;
  virtual int addMapToList() = 0;
  virtual int addStringToList(const char* data, int len) = 0;
  virtual int addStringToMap(const MapKey& key, const char* data, int len) = 0;
  virtual int addIntToMap(const MapKey& key, const int& v) = 0;
  virtual int addFloatToMap(const MapKey& key, const float& v) = 0;
  virtual int addListToMap(const MapKey& key) = 0;
  virtual int addMapToMap(const MapKey& key) = 0;
  virtual int beginWithList() = 0;
  virtual int beginWithMap() = 0;
  virtual int endList() = 0;
  virtual int endMap() = 0;
};

class Decoder;

// A stream codec: builds outgoing messages from events, parses incoming bytes into
// events for its decoder, and carries sync probes; bytes move through a DataCtrller.
class CodecBase : public virtual ICodec {
 public:
  virtual bool Init(Decoder* decoder, DataCtrller* ctrl) = 0;
  virtual int Poll() = 0;
  // Queues bytes that already are one encoded message.
  virtual int pushRawData(const char* data, int len) = 0;
  virtual int ticktock() = 0;
  virtual long long last_sync() = 0;
};

// Receives parsed events. Begin() answers whether it is ready; End() abandons
// whatever it was building.
class Decoder : public virtual ICodec {
 public:
  virtual bool Begin() = 0;
  virtual void End() = 0;
};

// Walks a SmartData tree into a codec's events.
class Encoder {
 public:
  virtual ~Encoder() {}
  virtual bool Begin() = 0;
  virtual void End() = 0;
  virtual bool Init(CodecBase* codec) = 0;
  virtual int EncodeMessage(const SmartData& message) = 0;
};

}  // namespace codec
