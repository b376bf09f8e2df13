#include "daemon/sites/git_remote.hpp"

namespace halvenord::git_remote {

namespace {

constexpr std::string_view https = "https://";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes undone; a "%" without two hexadecimal digits stays as it is.
std::string unescaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        const char c = static_cast<char>(hi * 16 + lo);
        // A line feed or NUL would end the answer's line: no credential holds one.
        if (c != '\n' && c != '\0') out += c;
        i += 2;
        continue;
      }
    }
    if (text[i] != '\n' && text[i] != '\0') out += text[i];
  }
  return out;
}

}  // namespace

Parts split(std::string_view url) {
  if (!url.starts_with(https)) return Parts{std::string(url), std::nullopt};
  const std::size_t start = https.size();
  std::size_t end = url.find('/', start);
  if (end == std::string_view::npos) end = url.size();
  const std::string_view authority = url.substr(start, end - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return Parts{std::string(url), std::nullopt};
  std::string rest(url.substr(0, start));
  rest += authority.substr(at + 1);
  rest += url.substr(end);
  return Parts{std::move(rest), std::string(authority.substr(0, at))};
}

std::string credential_answer(std::string_view user_info) {
  const auto colon = user_info.find(':');
  const std::string user = unescaped(user_info.substr(0, colon));
  const std::string password = colon == std::string_view::npos ? std::string() : unescaped(user_info.substr(colon + 1));
  return "username=" + user + "\npassword=" + password + "\n";
}

std::string credentials_path(std::string_view site_id) {
  return ".halvenore-git/" + std::string(site_id) + ".credentials";
}

std::vector<std::string> credential_options(std::string_view path) {
  // The first (empty) value clears any helper the configuration names; the second answers a
  // `get` with the file and ignores `store` and `erase`.
  return {"-c", "credential.helper=", "-c",
          "credential.helper=!f() { test \"$1\" = get && cat \"$HOME/" + std::string(path) + "\"; }; f"};
}

}  // namespace halvenord::git_remote
