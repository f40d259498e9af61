// The runtime library's exception: one message; file and line are accepted, not kept.
#pragma once
#include <exception>
#include <string>

namespace service {

class CException : public std::exception {
 public:
  CException(const char* msg, const char* file = nullptr, int line = 0);
  CException(const std::string& msg, const char* file = nullptr, int line = 0);
  CException(const CException&) = default;
  CException& operator=(const CException&) = default;
  ~CException() noexcept override;
  const char* what() const noexcept override;

 private:
  std::string m_strMsg;
};

}  // namespace service
