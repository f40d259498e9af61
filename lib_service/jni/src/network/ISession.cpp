// The session interface's default bodies: an implementation that lacks a part throws.
#include "network/ISession.h"

#include "base/Exception.h"

namespace service {
namespace network {

CBuffer* ISession::getInBuffer() { throw CException("Interface incompatible", __FILE__, __LINE__); }

CBuffer* ISession::getOutBuffer() { throw CException("Interface incompatible", __FILE__, __LINE__); }

}  // namespace network
}  // namespace service
