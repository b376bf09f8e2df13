#pragma once
// An ordered list of header fields with case-insensitive names.
#include <cstddef>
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

// The fields' text lives in blocks that the list owns and never moves: a view that get()
// returned stays readable until the list is destroyed, cleared or assigned to (set() may
// overwrite a replaced value in place). A request's or an answer's fields take one block and
// one array, not two strings each.
class Headers {
 public:
  struct Field {
    std::string_view name;
    std::string_view value;
  };
  using const_iterator = std::vector<Field>::const_iterator;

  Headers() = default;
  Headers(const Headers& other);
  Headers& operator=(const Headers& other);
  Headers(Headers&& other) noexcept;
  Headers& operator=(Headers&& other) noexcept;
  ~Headers();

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
  void clear();

  const_iterator begin() const { return fields_.begin(); }
  const_iterator end() const { return fields_.end(); }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

 private:
  struct Block;
  // A copy of `text` in the blocks (`clean`: with CR, LF and NUL as spaces).
  std::string_view store(std::string_view text, bool clean);
  void release();

  std::vector<Field> fields_;
  Block* blocks_ = nullptr;  // the newest first; text goes into the newest
};

}  // namespace http
