#include "helper_client/detail/member_stream.hpp"

#include "common/text.hpp"
#include "helper_client/detail/reader.hpp"

namespace helper_client::detail {

namespace {

// A key longer than this is no member's name: it is kept, not compared.
constexpr std::size_t longest_key = 64;
// Decoded bytes are handed to the sink in runs of this size.
constexpr std::size_t run_size = std::size_t{256} << 10;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

bool MemberStream::fail(std::size_t at) {
  failed_ = true;
  error_ = "data did not match any variant of untagged enum RpcOutcome at line 1 column " +
           std::to_string(consumed_ + at + 1);
  return false;
}

bool MemberStream::feed(std::string_view p) {
  if (failed_) return false;
  std::size_t i = 0;
  while (i < p.size() && !failed_) {
    switch (mode_) {
      case Mode::scan:
        i = scan(p, i);
        break;
      case Mode::bytes:
        i = bytes(p, i);
        break;
      case Mode::strings:
        i = strings(p, i);
        break;
    }
  }
  if (!failed_ && !flush()) return false;
  consumed_ += p.size();
  return !failed_;
}

bool MemberStream::finish() {
  if (failed_) return false;
  if (mode_ != Mode::scan) {
    failed_ = true;
    error_ = "EOF while parsing a list at line 1 column " + std::to_string(consumed_);
    return false;
  }
  return true;
}

bool MemberStream::flush() {
  if (run_.empty()) return true;
  const bool ok = sink_.take(run_);
  run_.clear();
  if (!ok) {
    failed_ = true;
    refused_ = true;
    error_ = std::string(sink_refused);
  }
  return ok;
}

// The envelope: kept as it is, watching for the sink's member of the top-level "result" object.
std::size_t MemberStream::scan(std::string_view p, std::size_t i) {
  const std::size_t start = i;
  for (; i < p.size(); ++i) {
    const char c = p[i];
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
        key_too_long_ = true;  // an escaped key is not compared
      } else if (c == '"') {
        in_string_ = false;
        after_string_ = true;
        continue;
      }
      if (token_.size() < longest_key)
        token_.push_back(c);
      else
        key_too_long_ = true;
      continue;
    }
    switch (c) {
      case '"':
        in_string_ = true;
        token_.clear();
        key_too_long_ = false;
        after_string_ = false;
        pending_ = false;
        break;
      case ':':
        if (after_string_ && !key_too_long_) {
          if (depth_ == 1) top_key_ = token_;
          pending_ =
              depth_ == 2 && kinds_[1] == '{' && kinds_[0] == '{' && top_key_ == "result" && token_ == sink_.member();
        }
        after_string_ = false;
        break;
      case '[':
        if (pending_) {
          pending_ = false;
          kept_.append(p.substr(start, i - start));
          kept_.append("[]");
          mode_ = sink_.form() == ReplySink::Form::byte_string ? Mode::bytes : Mode::strings;
          elem_ = Elem::first;
          return i + 1;
        }
        [[fallthrough]];
      case '{':
        if (depth_ < kinds_.size()) kinds_[depth_] = c;
        ++depth_;
        after_string_ = false;
        pending_ = false;
        break;
      case '}':
      case ']':
        if (depth_ > 0) --depth_;
        after_string_ = false;
        pending_ = false;
        break;
      default:
        if (!is_blank(c)) {
          after_string_ = false;
          pending_ = false;
        }
        break;
    }
  }
  kept_.append(p.substr(start, i - start));
  return i;
}

// An array of numbers 0..255, without leading zeros, separated by commas.
std::size_t MemberStream::bytes(std::string_view p, std::size_t i) {
  const char* s = p.data();
  const std::size_t n = p.size();
  while (i < n) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      const unsigned d = static_cast<unsigned>(c - '0');
      if (elem_ == Elem::inside) {
        if (digits_ == 1 && number_ == 0) {
          fail(i);
          return n;
        }
        number_ = number_ * 10 + d;
        if (number_ > 255) {
          fail(i);
          return n;
        }
        ++digits_;
      } else if (elem_ == Elem::after) {
        fail(i);
        return n;
      } else {
        number_ = d;
        digits_ = 1;
        elem_ = Elem::inside;
      }
      ++i;
      continue;
    }
    if (elem_ == Elem::inside) {
      run_.push_back(static_cast<char>(number_));
      elem_ = Elem::after;
      if (run_.size() >= run_size && !flush()) return n;
    }
    if (c == ',') {
      if (elem_ != Elem::after) {
        fail(i);
        return n;
      }
      elem_ = Elem::next;
    } else if (c == ']') {
      if (elem_ == Elem::next) {
        fail(i);
        return n;
      }
      mode_ = Mode::scan;
      return i + 1;
    } else if (!is_blank(c)) {
      fail(i);
      return n;
    }
    ++i;
  }
  return i;
}

bool MemberStream::take_string() {
  bool ok = false;
  if (element_plain_ && hv::text::is_valid_utf8(element_)) {
    ok = sink_.take(element_);
  } else {
    // Escapes, or bytes the strict reader refuses: decoded (or refused) by it.
    std::string quoted;
    quoted.reserve(element_.size() + 2);
    quoted.push_back('"');
    quoted.append(element_);
    quoted.push_back('"');
    Reader r(quoted);
    std::string decoded;
    ReadError err;
    if (!r.parse_string(decoded, err)) return false;
    ok = sink_.take(decoded);
  }
  if (!ok) {
    failed_ = true;
    refused_ = true;
    error_ = std::string(sink_refused);
  }
  return true;
}

// An array of strings, separated by commas; each string goes to the sink when it is complete.
std::size_t MemberStream::strings(std::string_view p, std::size_t i) {
  const std::size_t n = p.size();
  while (i < n) {
    if (elem_ == Elem::inside) {
      // Up to the closing quote, copying runs without escapes at once.
      std::size_t j = i;
      if (escaped_) {
        escaped_ = false;
        ++j;
      }
      while (j < n) {
        const auto c = static_cast<unsigned char>(p[j]);
        if (c == '"') break;
        if (c == '\\') {
          element_plain_ = false;
          if (j + 1 == n) {
            escaped_ = true;
            ++j;
            break;
          }
          j += 2;
          continue;
        }
        if (c < 0x20) element_plain_ = false;
        ++j;
      }
      const std::size_t end = std::min(j, n);
      element_.append(p.substr(i, end - i));
      if (end == n) return n;
      // The closing quote.
      if (!take_string()) {
        fail(end);
        return n;
      }
      if (failed_) return n;
      elem_ = Elem::after;
      i = end + 1;
      continue;
    }
    const char c = p[i];
    if (c == '"') {
      if (elem_ == Elem::after) {
        fail(i);
        return n;
      }
      element_.clear();
      element_plain_ = true;
      escaped_ = false;
      elem_ = Elem::inside;
    } else if (c == ',') {
      if (elem_ != Elem::after) {
        fail(i);
        return n;
      }
      elem_ = Elem::next;
    } else if (c == ']') {
      if (elem_ == Elem::next) {
        fail(i);
        return n;
      }
      mode_ = Mode::scan;
      element_ = std::string();
      return i + 1;
    } else if (!is_blank(c)) {
      fail(i);
      return n;
    }
    ++i;
  }
  return i;
}

}  // namespace helper_client::detail
