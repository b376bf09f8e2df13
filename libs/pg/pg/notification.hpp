#pragma once
#include <string>

namespace pg {

// One NOTIFY as received on a listening connection.
struct Notification {
  std::string channel;
  std::string payload;
  int backend_pid = 0;  // the sending backend
};

}  // namespace pg
