#pragma once
// One pass over a reply line as it arrives, piece by piece. The value of one member of the
// reply's "result" object (a ReplySink's: an array of byte numbers or of strings) is decoded on
// the way and handed to the sink; the rest of the line is kept for the strict decoder, with that
// value replaced by an empty array. Of the member, nothing is held beyond the element being
// decoded (one string of a list) and one run of bytes.
//
//   MemberStream s(sink);
//   for (piece : pieces of the line) if (!s.feed(piece)) fail(s.refused() ? ... : s.error());
//   if (!s.finish()) fail(s.error());
//   decode_response(s.kept());
#include "helper_client/client.hpp"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace helper_client::detail {

// For tests: byte strings are decoded as on a machine without byte shuffles (SSSE3), or again
// as this one can.
void decode_blocks_without_shuffles(bool without);

class MemberStream {
 public:
  explicit MemberStream(ReplySink& sink) : sink_(sink) {}

  // The next piece of the line (without its line feed). False once the line cannot be read on:
  // a malformed member (error()) or a sink that stopped (refused()).
  bool feed(std::string_view piece);
  // At the end of the line: false when it ended inside the member (error()).
  bool finish();

  // The line as read so far, the member's value replaced by [].
  std::string& kept() { return kept_; }
  bool refused() const { return refused_; }
  const std::string& error() const { return error_; }

 private:
  enum class Mode { scan, bytes, strings };
  // Where the member's array stands: before its first element, after a comma, inside an
  // element, after an element.
  enum class Elem { first, next, inside, after };

  std::size_t scan(std::string_view p, std::size_t i);
  std::size_t bytes(std::string_view p, std::size_t i);
  std::size_t block_bytes(std::string_view p, std::size_t i);
  std::size_t plain_bytes(std::string_view p, std::size_t i);
  std::size_t strings(std::string_view p, std::size_t i);
  bool flush();
  bool take_string();
  // The character after a backslash inside an element.
  void take_escape(char e);
  // From here on the element is kept as raw text, for the strict reader.
  void keep_raw();
  // Between an array's elements: a comma after an element, the closing bracket (not after a
  // comma; the array ends), or blank space. False (the stream failed at `at`) for anything else.
  bool separator(char c, std::size_t at);
  bool fail(std::size_t at_piece_index);

  ReplySink& sink_;
  std::string kept_;
  Mode mode_ = Mode::scan;
  bool failed_ = false;
  bool refused_ = false;
  std::string error_;
  std::size_t consumed_ = 0;  // bytes of the line before the current piece

  // Scanning the envelope: the containers entered (their kinds for the first levels), the
  // string being read (its first bytes, enough for a key), and the key of the top-level member.
  std::size_t depth_ = 0;
  std::array<char, 4> kinds_{};
  bool in_string_ = false;
  bool escaped_ = false;
  bool after_string_ = false;
  bool key_too_long_ = false;
  bool pending_ = false;  // the member's key and colon were read: its value comes next
  std::string token_;
  std::string top_key_;

  // Inside the member's array.
  Elem elem_ = Elem::first;
  unsigned number_ = 0;
  unsigned digits_ = 0;
  std::string run_;       // decoded bytes not yet handed over: the first run_len_ of it
  std::size_t run_len_ = 0;
  // The string being read, quotes excluded: decoded while its escapes are all of one character
  // (\" \\ \/ \b \f \n \r \t) and it holds no control byte (`element_clean_`); from the first
  // byte that is not so (`raw_from_`), its raw text, which the strict reader decodes or refuses.
  std::string element_;
  bool element_clean_ = true;
  bool element_high_ = false;  // a byte of 0x80 or more in it
  std::size_t raw_from_ = 0;
};

}  // namespace helper_client::detail
