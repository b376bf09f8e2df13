// The OpenSSH public-key parser and the authorized_keys line checks, on blobs built here.
#include "daemon/ssh_keys/parse.hpp"

#include "auth/token.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using halvenord::ssh_keys::decode_base64;
using halvenord::ssh_keys::parse_key_line;
using halvenord::ssh_keys::parse_public_key;
using halvenord::ssh_keys::validate_key_line;

// Checks the public-key parser against keys put together by hand: wire adds the length prefix to a
// field, ed25519_raw and rsa join fields into a blob, and b64 turns the blob into text. Because
// the encoder is written here, expected values do not depend on the decoder under test. The first
// suite gives type, blob, label and from clause to parse_public_key one by one; the second takes
// whole authorized_keys lines through validate_key_line and then parse_key_line. Error texts are
// compared word for word, so a change of wording in the parser has to be made here too.
std::string b64(std::string_view raw) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size, because size - 2 would wrap around to a huge number for an empty or
  // one-byte input.
  for (; i + 2 < raw.size(); i += 3) {
    // Each byte goes through unsigned char first: where char is signed, a byte such as 0xff would
    // turn negative and overwrite the bits of its neighbours.
    const unsigned v = (static_cast<unsigned char>(raw[i]) << 16) | (static_cast<unsigned char>(raw[i + 1]) << 8) |
                       static_cast<unsigned char>(raw[i + 2]);
    // Takes the 24 bits six at a time from the top: abc is 0x616263 and gives YWJj.
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
  }
  // One byte left fills two symbols, the second ending in four zero bits, so a gives YQ==.
  if (raw.size() - i == 1) {
    const unsigned v = static_cast<unsigned char>(raw[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += "==";
  } else if (raw.size() - i == 2) {
    // Two bytes left fill three symbols, the last ending in two zero bits, so ab gives YWI=. Those
    // spare bits must be zero, as the decoder refuses a last symbol with stray bits.
    const unsigned v = (static_cast<unsigned char>(raw[i]) << 16) | (static_cast<unsigned char>(raw[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// An SSH wire string: 32-bit big-endian length, then the bytes.
std::string wire(std::string_view s) {
  // The length goes out by shifts, highest byte first, whatever the byte order of the machine: the
  // 11 bytes of ssh-ed25519 get the prefix 00 00 00 0b.
  std::string out;
  const auto n = static_cast<std::uint32_t>(s.size());
  out += static_cast<char>(n >> 24);
  out += static_cast<char>((n >> 16) & 0xFF);
  out += static_cast<char>((n >> 8) & 0xFF);
  out += static_cast<char>(n & 0xFF);
  return out + std::string(s);
}

// With the default the blob has 4 + 11 + 4 + 32 = 51 bytes. Other sizes give a key cut short, or a
// blob whose base64 needs padding: 31 key bytes make 50, which ends in one equals sign.
std::string ed25519_raw(std::size_t key_bytes = 32) { return wire("ssh-ed25519") + wire(std::string(key_bytes, '\x07')); }
// 51 bytes divide by three, so this is 68 symbols without padding, which the cases can cut and
// splice freely.
const std::string ed25519 = b64(ed25519_raw());

// An RSA key whose modulus has `n_bytes` bytes, the first of them `first`.
std::string rsa(std::size_t n_bytes, char first) {
  // The filler byte 0xC5 has its top bit set, so a modulus behind a zero sign byte still counts in
  // full: 257 bytes starting with zero are 2048 bits, and 256 bytes starting with zero are 2040,
  // which is refused.
  std::string n(n_bytes, '\xC5');
  // An empty string has no first byte to overwrite.
  if (n_bytes > 0) n[0] = first;
  return b64(wire("ssh-rsa") + wire("\x01\x00\x01") + wire(n));
}

// An absent from clause and an empty one are different inputs: nullopt is accepted, while an empty
// string is refused as invalid.
struct Case {
  std::string name;
  std::string type, blob, label;
  std::optional<std::string> from;
  std::string error;  // empty: accepted
};

TEST(SshKeyParser, ChecksEachPartInOrderWithItsOwnText) {
  const std::string big_type = wire("ssh-ed25519");
  // The blob is the 15 bytes of the type field, a 4-byte length and this filler of 16365, together
  // 16384. One more filler byte gives the 16385 named in the error text.
  std::string filler(16384 - big_type.size() - 4, 'x');
  const std::string exactly_max = b64(big_type + wire(filler));
  const std::string one_over = b64(big_type + wire(filler + "x"));
  // An empty type with an unreadable blob reports the type, so the type is checked before the blob
  // is decoded. Base64 errors name the symbol by its character code and its place: a blank is 32,
  // an exclamation mark 33. In AAB= the symbol B, code 66 at offset 2, has a stray low bit. The
  // two 2048-bit rows, with and without a sign byte, are accepted, so the sign byte does not count
  // towards the size.
  const std::vector<Case> cases{
      {"ed25519", "ssh-ed25519", ed25519, "", std::nullopt, ""},
      {"type in capitals", "SSH-RSA", rsa(257, '\0'), "", std::nullopt, "unsupported key type: SSH-RSA"},
      {"type with a leading space", " ssh-rsa", rsa(257, '\0'), "", std::nullopt, "unsupported key type:  ssh-rsa"},
      {"empty type, before the blob", "", "!!", "", std::nullopt, "unsupported key type: "},
      {"security key type", "sk-ssh-ed25519@openssh.com", ed25519, "", std::nullopt,
       "unsupported key type: sk-ssh-ed25519@openssh.com"},
      {"white space around the blob", "ssh-ed25519", "  " + ed25519 + "\n", "", std::nullopt, ""},
      {"space inside the blob", "ssh-ed25519", ed25519.substr(0, 10) + " " + ed25519.substr(10), "", std::nullopt,
       "invalid base64: Invalid symbol 32, offset 10."},
      {"symbol outside the alphabet", "ssh-ed25519", "!" + ed25519.substr(1), "", std::nullopt,
       "invalid base64: Invalid symbol 33, offset 0."},
      {"padding left off", "ssh-ed25519", b64(ed25519_raw(31)).substr(0, b64(ed25519_raw(31)).size() - 2), "",
       std::nullopt, "invalid base64: Invalid padding"},
      {"one symbol too many", "ssh-ed25519", "AAAAA", "", std::nullopt, "invalid base64: Invalid input length: 5"},
      {"stray bits in the last symbol", "ssh-ed25519", "AAB=", "", std::nullopt,
       "invalid base64: Invalid last symbol 66, offset 2."},
      {"exactly the largest blob", "ssh-ed25519", exactly_max, "", std::nullopt, ""},
      {"one byte over", "ssh-ed25519", one_over, "", std::nullopt, "blob too large (16385 > 16384)"},
      {"blob too short", "ssh-ed25519", "AAA=", "", std::nullopt, "malformed wire format: blob too short"},
      {"type length beyond the blob", "ssh-ed25519", b64(std::string("\0\0\0\xff", 4) + "ab"), "", std::nullopt,
       "malformed wire format: type_len exceeds blob"},
      {"type not UTF-8", "ssh-ed25519", b64(wire("ab\xff")), "", std::nullopt,
       "malformed wire format: type utf8: invalid utf-8 sequence of 1 bytes from index 2"},
      {"type ends inside a character", "ssh-ed25519", b64(wire("a\xe2\x82")), "", std::nullopt,
       "malformed wire format: type utf8: incomplete utf-8 byte sequence from index 1"},
      {"ed25519 declared as rsa", "ssh-rsa", ed25519, "", std::nullopt,
       "type mismatch: claimed ssh-rsa, found ssh-ed25519"},
      {"ed25519 with its key cut short", "ssh-ed25519", b64(ed25519_raw(5)), "", std::nullopt, ""},
      {"ecdsa naming another curve inside", "ecdsa-sha2-nistp256",
       b64(wire("ecdsa-sha2-nistp256") + wire("nistp384") + wire("\x04xy")), "", std::nullopt, ""},
      {"rsa 2048 with a sign byte", "ssh-rsa", rsa(257, '\0'), "", std::nullopt, ""},
      {"rsa 2048 without a sign byte", "ssh-rsa", rsa(256, '\xC5'), "", std::nullopt, ""},
      {"rsa 2040 with a sign byte", "ssh-rsa", rsa(256, '\0'), "", std::nullopt, "rsa modulus too small: 2040 bits"},
      {"rsa 1024", "ssh-rsa", rsa(129, '\0'), "", std::nullopt, "rsa modulus too small: 1024 bits"},
      {"rsa without an exponent", "ssh-rsa", b64(wire("ssh-rsa")), "", std::nullopt,
       "malformed wire format: e header missing"},
      {"rsa without a modulus", "ssh-rsa", b64(wire("ssh-rsa") + wire("\x01\x00\x01")), "", std::nullopt,
       "malformed wire format: n header missing"},
      {"rsa modulus length only", "ssh-rsa", b64(wire("ssh-rsa") + wire("\x03") + std::string("\0\0\x01\x01", 4)),
       "", std::nullopt, ""},
      {"label of 64", "ssh-ed25519", ed25519, std::string(64, 'a'), std::nullopt, ""},
      {"label of 65", "ssh-ed25519", ed25519, std::string(65, 'a'), std::nullopt,
       "invalid label: " + std::string(65, 'a')},
      {"label of words", "ssh-ed25519", ed25519, "work laptop 2.0_x-y", std::nullopt, ""},
      {"label with a number sign", "ssh-ed25519", ed25519, "my key #1", std::nullopt, "invalid label: my key #1"},
      {"from clause of 256", "ssh-ed25519", ed25519, "", std::string(256, '1'), ""},
      {"from clause of 257", "ssh-ed25519", ed25519, "", std::string(257, '1'),
       "invalid from clause: " + std::string(257, '1')},
      {"network and host pattern", "ssh-ed25519", ed25519, "", "10.0.0.0/8,*.example.com", ""},
      {"negated address", "ssh-ed25519", ed25519, "", "!10.0.0.1", "invalid from clause: !10.0.0.1"},
      {"empty from clause", "ssh-ed25519", ed25519, "", "", "invalid from clause: "},
  };
  for (const auto& c : cases) {
    // Stays empty when the case has no clause, so that absent and empty remain apart. Otherwise it
    // views the string inside the case, which outlives the call.
    std::optional<std::string_view> from;
    if (c.from) from = *c.from;
    auto r = parse_public_key(c.type, c.blob, c.label, from);
    if (c.error.empty()) {
      // The message after the macro is built only when the check fails, so error() is not called
      // on a result that holds a key.
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().to_string();
    } else {
      // Fatal, because the next line reads the error and there is none if the key was accepted.
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().to_string(), c.error) << c.name;
    }
  }
}

TEST(SshKeyParser, KeepsTheTrimmedTextAndFingerprintsTheDecodedBytes) {
  auto plain = parse_public_key("ssh-ed25519", ed25519, "laptop", std::string_view("10.0.0.0/8"));
  // The same key between blanks, a tab and a line feed: both the kept text and the fingerprint
  // must come out as for the plain one.
  auto spaced = parse_public_key("ssh-ed25519", "\t " + ed25519 + " \n", "", std::nullopt);
  ASSERT_TRUE(plain && spaced);
  EXPECT_EQ(plain->key_blob, ed25519);
  EXPECT_EQ(spaced->key_blob, ed25519);
  // The expected hash is taken over the raw bytes built here, not over their base64 text.
  EXPECT_EQ(plain->fingerprint_sha256, ::auth::sha256_hex(ed25519_raw()));
  EXPECT_EQ(spaced->fingerprint_sha256, plain->fingerprint_sha256);
  EXPECT_EQ(plain->label, "laptop");
  EXPECT_EQ(plain->from_clause, "10.0.0.0/8");
  EXPECT_FALSE(spaced->from_clause);
}

TEST(SshKeyParser, Base64RoundTripsEveryRemainder) {
  // Lengths 0 to 4 cover whole groups as well as one and two bytes left over. The last string
  // gives its length, because the zero byte inside it would otherwise end the literal.
  for (std::string raw : {std::string(""), std::string("a"), std::string("ab"), std::string("abc"),
                          std::string("\xff\x00\x10\x80", 4)}) {
    auto back = decode_base64(b64(raw));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, raw);
  }
  // Five symbols, yet the error is not about the length: it names the first equals sign, code 61
  // at offset 2.
  EXPECT_EQ(decode_base64("QQ===").error(), "Invalid symbol 61, offset 2.");
}

TEST(SshKeyLines, TheLineCheckAndTheParse) {
  const std::string line = "ssh-ed25519 " + ed25519 + " me@laptop";
  struct LineCase {
    std::string name, line;
    std::string check;  // the check's message; empty: passes
    std::string parse;  // the parse's message when the check passes; empty: parses
  };
  // The type and its blank are 12 bytes, so the line is exactly 8192. Its 8180 letters A are valid
  // base64 for zero bytes, which read as a type of length 0; that is why the expected parse error
  // ends with nothing after found.
  const std::string longest = "ssh-ed25519 " + std::string(8192 - 12, 'A');
  // Outer white space is trimmed before the checks, so a final line feed passes while one in the
  // middle is refused. A tab after the type is reported as a missing type, not as a control
  // character, so the beginning is checked first and needs a plain blank after the type. Security
  // keys pass the line check and are refused only by the parse.
  const std::vector<LineCase> cases{
      {"a key with a comment", line, "", ""},
      {"blanks and a final newline", "  " + line + "\n", "", ""},
      {"empty", "", "must not be empty", ""},
      {"only blanks", " \t\n", "must not be empty", ""},
      {"8192 bytes", longest, "", "type mismatch: claimed ssh-ed25519, found "},
      {"8193 bytes", longest + "A", "key line exceeds 8192 characters", ""},
      {"type in capitals", "SSH-RSA " + ed25519, "must begin with a supported key type (ssh-ed25519, ssh-rsa, "
                                                 "ecdsa-sha2-nistp*)", ""},
      {"only the type", "ssh-ed25519", "must begin with a supported key type (ssh-ed25519, ssh-rsa, "
                                       "ecdsa-sha2-nistp*)", ""},
      {"a tab after the type", "ssh-ed25519\t" + ed25519, "must begin with a supported key type (ssh-ed25519, "
                                                          "ssh-rsa, ecdsa-sha2-nistp*)", ""},
      {"a second key after a line feed", line + "\nssh-ed25519 " + ed25519 + " intruder",
       "must not contain control characters", ""},
      {"security key", "sk-ssh-ed25519@openssh.com " + ed25519, "",
       "unsupported key type: sk-ssh-ed25519@openssh.com"},
      {"ecdsa security key", "sk-ecdsa-sha2-nistp256@openssh.com " + ed25519, "",
       "unsupported key type: sk-ecdsa-sha2-nistp256@openssh.com"},
      {"blob of another type", "ssh-rsa " + ed25519, "", "type mismatch: claimed ssh-rsa, found ssh-ed25519"},
  };
  for (const auto& c : cases) {
    auto checked = validate_key_line(c.line);
    if (!c.check.empty()) {
      ASSERT_FALSE(checked.has_value()) << c.name;
      EXPECT_EQ(checked.error().field, "key") << c.name;
      EXPECT_EQ(checked.error().text, c.check) << c.name;
      // A line that fails the check is not parsed, so the parse column has no meaning in those
      // rows.
      continue;
    }
    ASSERT_TRUE(checked.has_value()) << c.name << ": " << checked.error().text;
    // The parse gets the line as it was written, not a trimmed one, so it has to deal with the
    // outer blanks itself.
    auto parsed = parse_key_line(c.line);
    if (c.parse.empty()) {
      ASSERT_TRUE(parsed.has_value()) << c.name << ": " << parsed.error().text;
      // The accepted rows all hold the same key, so these values are fixed; a row with another key
      // would need columns of its own.
      EXPECT_EQ(parsed->key_type, "ssh-ed25519");
      EXPECT_EQ(parsed->key_blob, ed25519);
      EXPECT_EQ(parsed->fingerprint_sha256, ::auth::sha256_hex(ed25519_raw()));
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.name;
      EXPECT_EQ(parsed.error().text, c.parse) << c.name;
    }
  }
  // Called without the line check, the parse has its own texts for missing parts: no type in an
  // empty line, and no blob when only blanks follow the type.
  EXPECT_EQ(parse_key_line("").error().text, "missing key type");
  EXPECT_EQ(parse_key_line("  ssh-ed25519 ").error().text, "missing key blob");
}

}  // namespace
