#include "dev_helper/apps.hpp"

namespace dev_helper::apps {

hv::Result<std::vector<std::string>, std::string> exec_words(std::string_view line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\t') {
      ++i;
      continue;
    }
    std::string word;
    if (line[i] == '"') {
      ++i;
      bool closed = false;
      while (i < line.size()) {
        const char c = line[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\') {
          if (i == line.size()) break;
          word += line[i++];
        } else {
          word += c;
        }
      }
      if (!closed) return std::unexpected("ExecStart: an unclosed quote");
    } else {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') word += line[i++];
    }
    words.push_back(std::move(word));
  }
  return words;
}

hv::Result<Unit, std::string> parse_drop_in(std::string_view text) {
  Unit unit;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "User") {
      unit.user = value;
    } else if (key == "WorkingDirectory") {
      unit.working_directory = value;
    } else if (key == "ExecStart") {
      auto words = exec_words(value);
      if (!words) return std::unexpected(words.error());
      unit.argv = std::move(*words);
    } else if (key == "Environment" && value.starts_with("PORT=")) {
      unit.port = value.substr(5);
    }
  }
  if (unit.user.empty() || unit.working_directory.empty() || unit.argv.empty())
    return std::unexpected("the unit names no User, WorkingDirectory or ExecStart");
  return unit;
}

std::vector<std::string> env_entries(std::string_view text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto eq = text.find('=', at);
    const auto nl = text.find('\n', at);
    if (eq == std::string_view::npos || (nl != std::string_view::npos && nl < eq)) {
      if (nl == std::string_view::npos) break;
      at = nl + 1;
      continue;
    }
    std::string entry(text.substr(at, eq - at));
    entry += '=';
    std::size_t i = eq + 1;
    if (i < text.size() && text[i] == '"') {
      ++i;
      while (i < text.size() && text[i] != '"') {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        entry += text[i++];
      }
      ++i;  // the closing quote
    } else {
      while (i < text.size() && text[i] != '\n') entry += text[i++];
    }
    out.push_back(std::move(entry));
    const auto next = text.find('\n', i);
    if (next == std::string_view::npos) break;
    at = next + 1;
  }
  return out;
}

}  // namespace dev_helper::apps
