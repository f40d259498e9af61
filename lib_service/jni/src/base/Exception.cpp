// The runtime library's exception: the message is kept, file and line are not.
#include "base/Exception.h"

namespace service {

CException::CException(const char* msg, const char*, int) : m_strMsg(msg ? msg : "") {}
CException::CException(const std::string& msg, const char*, int) : m_strMsg(msg) {}
CException::~CException() noexcept = default;
const char* CException::what() const noexcept { return m_strMsg.c_str(); }

}  // namespace service
