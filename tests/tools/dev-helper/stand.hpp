#pragma once
// What the development helper's tests share: reading files back, hand-made archives, and the
// processes of an account.
#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace stand {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// A ustar archive of hand-made entries: {name, type, mode, link target, contents}.
struct TarEntry {
  std::string name;
  char type = '0';
  unsigned mode = 0644;
  std::string link;
  std::string data;
};
inline void write_tar(const fs::path& p, const std::vector<TarEntry>& entries) {
  std::ofstream out(p, std::ios::binary);
  const auto octal = [](char* field, std::size_t width, std::uint64_t v) {
    std::snprintf(field, width, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(v));
  };
  for (const auto& e : entries) {
    std::array<char, 512> b{};
    std::memcpy(b.data(), e.name.data(), e.name.size());
    octal(b.data() + 100, 8, e.mode);
    octal(b.data() + 108, 8, 0);
    octal(b.data() + 116, 8, 0);
    octal(b.data() + 124, 12, e.data.size());
    octal(b.data() + 136, 12, 0);
    b[156] = e.type;
    std::memcpy(b.data() + 157, e.link.data(), e.link.size());
    std::memcpy(b.data() + 257, "ustar", 6);
    std::memcpy(b.data() + 263, "00", 2);
    std::memset(b.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (char c : b) sum += static_cast<unsigned char>(c);
    std::snprintf(b.data() + 148, 8, "%06o", sum);
    out.write(b.data(), 512);
    out << e.data;
    out << std::string((512 - e.data.size() % 512) % 512, '\0');
  }
  out << std::string(1024, '\0');
}

// Resident memory of a process (this one by default), in bytes.
inline std::size_t resident_bytes(const std::string& pid = "self") {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Whether process `pid` is gone (or dead, waiting to be reaped).
inline bool gone(pid_t pid) {
  // Read as the stream does it, which gives up quietly on a process that ends meanwhile.
  const std::string text = slurp("/proc/" + std::to_string(pid) + "/stat");
  const auto close = text.rfind(')');
  return text.empty() || (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z');
}

// The processes of a user: their pids (zombies left out).
inline std::vector<pid_t> processes_of(std::uint32_t user) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st {};
    if (::stat(e.path().c_str(), &st) != 0 || st.st_uid != user) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (!gone(pid)) out.push_back(pid);
  }
  return out;
}

}  // namespace stand
