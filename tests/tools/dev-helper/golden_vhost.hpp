#pragma once
// The daemon's reference vhosts and pools, read by the helper's tests and fitted to their stand.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace dev_helper_test {

inline std::string golden(const std::string& name) {
  std::ifstream in(std::filesystem::path(HV_VHOST_GOLDEN_DIR) / name, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

}  // namespace dev_helper_test
