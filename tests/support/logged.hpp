#pragma once
// What the daemon logged while a test's body ran (one JSON object a line on standard output),
// and the lines of it a test looks for.
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hv::test {

// Everything written to standard output (the log) while `body` ran.
template <class F>
std::string logged(F body) {
  testing::internal::CaptureStdout();
  body();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// The fields of every line of `out` that logs `message`, in order: text members as text,
// others as their JSON.
inline std::vector<std::vector<std::pair<std::string, std::string>>> lines_of(const std::string& out,
                                                                             std::string_view message) {
  std::vector<std::vector<std::pair<std::string, std::string>>> found;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    boost::system::error_code ec;
    const auto parsed = boost::json::parse(line, ec);
    if (ec || !parsed.is_object() || !parsed.as_object().contains("fields")) continue;
    const auto* fields = parsed.at("fields").if_object();
    if (fields == nullptr) continue;
    const auto* said = fields->if_contains("message");
    if (said == nullptr || !said->is_string() || said->as_string() != message) continue;
    std::vector<std::pair<std::string, std::string>> members;
    for (const auto& [key, v] : *fields)
      members.emplace_back(std::string(key), v.is_string() ? std::string(v.as_string()) : boost::json::serialize(v));
    found.push_back(std::move(members));
  }
  return found;
}

// Whether `out` holds a line logging `message` whose fields include `fields`.
inline bool has_line(const std::string& out, std::string_view message,
                     std::vector<std::pair<std::string, std::string>> fields = {}) {
  return std::ranges::any_of(lines_of(out, message), [&](const auto& members) {
    return std::ranges::all_of(fields, [&](const auto& kv) { return std::ranges::find(members, kv) != members.end(); });
  });
}

// The field `name` of the first line logging `message`, if there is one that has it.
inline std::optional<std::string> logged_field(const std::string& out, std::string_view message,
                                               std::string_view name) {
  for (const auto& members : lines_of(out, message)) {
    const auto at = std::ranges::find(members, name, &std::pair<std::string, std::string>::first);
    if (at != members.end()) return at->second;
  }
  return std::nullopt;
}

}  // namespace hv::test
