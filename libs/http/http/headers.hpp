#pragma once
// An ordered list of header fields with case-insensitive names.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// ASCII case-insensitive equality (header names, tokens).
bool iequals(std::string_view a, std::string_view b);
// `s` without leading and trailing spaces and tabs.
std::string_view trim_ows(std::string_view s);
// Whether a comma-separated header value lists `token` (ASCII case-insensitive).
bool lists_token(std::string_view value, std::string_view token);

class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;
  using const_iterator = std::vector<Entry>::const_iterator;

  // The value of the first field named `name`.
  std::optional<std::string_view> get(std::string_view name) const;
  // The values of every field named `name`, in order.
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const;

  // Replaces every field named `name` with one field (appended where the first one was,
  // or at the end). Carriage returns, line feeds and NULs in the value become spaces, so a
  // value taken from input cannot start a new header line.
  void set(std::string_view name, std::string_view value);
  // Appends one more field named `name` (for fields that may repeat, like set-cookie).
  void add(std::string_view name, std::string_view value);
  // Removes every field named `name`; returns how many were removed.
  std::size_t remove(std::string_view name);
  void clear() { entries_.clear(); }

  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

}  // namespace http
