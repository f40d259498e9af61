// The stream codec factory of the connection chain.
#include "conn_chain.h"

#include "codecs/tiny_codec.h"

namespace codec {

CodecBase* CreateStreamCodec(int) {
  return new tiny::TinyCodec();
}

}  // namespace codec
