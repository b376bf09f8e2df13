#pragma once
// An operating-system I/O error as the HTTP server reports it (binding, accepting).
#include <boost/system/error_code.hpp>

#include <string>

namespace http {

struct IoError {
  boost::system::error_code code;

  // The system's message, followed by " (os error N)" for an error with an error number:
  // "Address already in use (os error 98)".
  std::string to_string() const;
};

}  // namespace http
