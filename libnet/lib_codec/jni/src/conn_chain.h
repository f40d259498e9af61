// The one recipe for a connection's message chain: the transform stage, the stream
// codec, the message builder and the walker, made and wired in the order a
// connection needs them. The game client, the reference server and the codec
// facade all build their chains here.
#pragma once
#include "codec.h"
#include "datactrl.h"
#include "encoder.h"
#include "handshake.h"

namespace codec {

// The handshake's selectors that shape a chain.
struct stChainModes {
  short nCodec;     // stream codec selector
  short nCompress;  // the transform stage's modes
  short nCrypt;

  stChainModes(short codecSel = 0, short compress = 0, short crypt = 0)
      : nCodec(codecSel), nCompress(compress), nCrypt(crypt) {}
  // Bytes 5, 6 and 7 of a handshake packet.
  static stChainModes FromHandShake(const HandShake::stHSPack& hs) {
    return stChainModes(hs.hsCodec, hs.hsCompress, hs.hsCrypt);
  }
};

// The stream codec for a selector; only one exists, so every value gives a TinyCodec.
CodecBase* CreateStreamCodec(int type);

// Builds the chain over `stage` (the caller's): Init the stage with the modes and
// Begin it, make the builder and Begin it, make the codec for the selector and Init
// it with builder and stage, make the walker and Init it with the codec. False at
// the first refusal; whatever was made before it is already in the caller's
// pointers (a walker that refused is deleted and left null).
template <class TBuilder, class TWalker, class MakeBuilder, class MakeCodec>
bool BuildChain(DataCtrller* stage, const stChainModes& modes, MakeBuilder makeBuilder, MakeCodec makeCodec,
                TBuilder*& builder, CodecBase*& codec, TWalker*& walker) {
  if (stage == nullptr || !stage->Init(modes.nCompress, modes.nCrypt)) return false;
  stage->Begin();
  builder = makeBuilder();
  builder->Begin();
  codec = makeCodec(modes.nCodec);
  if (codec == nullptr || !codec->Init(builder, stage)) return false;
  CEncoder* w = new CEncoder();
  walker = w;
  if (w->Init(codec)) return true;
  delete w;
  walker = nullptr;
  return false;
}

}  // namespace codec
