/*
 * Exercises authenticated encryption of small secrets by sealing and opening blobs held in memory.
 * Hex helpers turn literals into keys and blobs. Fixed vectors check open on its own, because seal
 * puts a fresh nonce in each blob and its output cannot be compared with a constant. The other
 * blob tests take a sealed blob back through open, or damage the blob or key first and expect a
 * refusal.
 */
#include "daemon/secretbox.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace halvenord::secretbox {
namespace {

// Two digits make one byte, and the loop bound drops an odd last digit: "abc" gives the single
// byte 0xab.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The copy is bounded by the input alone, so the text must not decode to more bytes than Key
// holds; 64 digits give the full 32. Shorter input leaves the tail zero.
Key key_from_hex(std::string_view hex) {
  const Bytes b = from_hex(hex);
  Key k{};
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

const Key test_key = key_from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

// Published AES-256-GCM vectors (no associated data), laid out as a sealed blob:
// nonce || ciphertext || tag.
TEST(SecretBox, OpensKnownAnswerBlobs) {
  struct Case {
    std::string key, nonce, plaintext, ciphertext, tag;
  };
  const std::vector<Case> cases{
      {std::string(64, '0'), std::string(24, '0'), "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {std::string(64, '0'), std::string(24, '0'), std::string(32, '0'), "cea7403d4d606b6e074ec5d3baf39d18",
       "d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
       "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
       "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
       "b094dac5d93471bdec1a502270e3cc6c"},
  };
  for (const auto& c : cases) {
    // In the second case this gives 12 + 16 + 16 = 44 bytes.
    const Bytes blob = from_hex(c.nonce + c.ciphertext + c.tag);
    auto opened = open(key_from_hex(c.key), blob);
    ASSERT_TRUE(opened) << opened.error().to_string();
    EXPECT_EQ(*opened, from_hex(c.plaintext));
  }
}

TEST(SecretBox, SealsNonceCiphertextTag) {
  const Bytes plain = bytes("hunter2 is not a password");
  auto sealed = seal(test_key, plain);
  ASSERT_TRUE(sealed);
  // GCM ciphertext is as long as its plaintext, so the extra 28 are the 12-byte nonce and 16-byte
  // tag: 25 bytes become 53.
  ASSERT_EQ(sealed->size(), plain.size() + 28);
  auto opened = open(test_key, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, plain);
}

TEST(SecretBox, EmptyPlaintextGives28Bytes) {
  auto sealed = seal(test_key, std::string_view());
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 28u);
  auto opened = open(test_key, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
}

TEST(SecretBox, LargePlaintextRoundTrips) {
  Bytes plain(1 << 20);
  // The cast keeps the value modulo 256; as 31 is odd, each run of 256 bytes holds every byte
  // value once.
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 31);
  auto sealed = seal(test_key, plain);
  ASSERT_TRUE(sealed);
  auto opened = open(test_key, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, plain);
}

TEST(SecretBox, EverySealUsesAFreshNonce) {
  auto a = seal(test_key, "same");
  auto b = seal(test_key, "same");
  ASSERT_TRUE(a && b);
  // Repeating a GCM nonce under one key breaks both secrecy and authentication, so the leading 12
  // bytes are compared separately.
  EXPECT_NE(Bytes(a->begin(), a->begin() + 12), Bytes(b->begin(), b->begin() + 12));
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*open(test_key, *a), bytes("same"));
  EXPECT_EQ(*open(test_key, *b), bytes("same"));
}

TEST(SecretBox, ShortBlobIsRefusedWithItsLength) {
  const Bytes blob(27, 0);
  auto r = open(test_key, blob);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SecretBoxError::Kind::Open);
  EXPECT_EQ(r.error().message, "sealed blob too short (27 < 28)");
  EXPECT_EQ(r.error().to_string(), "open failed: sealed blob too short (27 < 28)");
  EXPECT_EQ(open(test_key, Bytes{}).error().message, "sealed blob too short (0 < 28)");
}

TEST(SecretBox, WrongTagFailsWithAeadError) {
  // Exactly the minimum length, so the size check passes and the refusal comes from
  // authentication.
  const Bytes blob(28, 0);
  auto r = open(test_key, blob);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SecretBoxError::Kind::Open);
  EXPECT_TRUE(r.error().message.starts_with("aead: ")) << r.error().message;
  EXPECT_TRUE(r.error().to_string().starts_with("open failed: aead: "));
}

TEST(SecretBox, AnyFlippedBitFailsToOpen) {
  auto sealed = seal(test_key, "db password");
  ASSERT_TRUE(sealed);
  for (std::size_t byte = 0; byte < sealed->size(); ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      // A new copy each round keeps the damage to one bit, across nonce, ciphertext and tag alike.
      Bytes tampered = *sealed;
      tampered[byte] ^= static_cast<std::uint8_t>(1u << bit);
      EXPECT_FALSE(open(test_key, tampered)) << "byte " << byte << " bit " << bit;
    }
  }
}

TEST(SecretBox, TruncatedOrExtendedBlobFails) {
  auto sealed = seal(test_key, "credentials");
  ASSERT_TRUE(sealed);
  // At 38 bytes this is still above the 28-byte minimum, so authentication must catch the loss.
  Bytes shorter(sealed->begin(), sealed->end() - 1);
  EXPECT_FALSE(open(test_key, shorter));
  Bytes longer = *sealed;
  longer.push_back(0);
  EXPECT_FALSE(open(test_key, longer));
}

TEST(SecretBox, AnotherKeyCannotOpen) {
  auto sealed = seal(test_key, "eab hmac key");
  ASSERT_TRUE(sealed);
  Key other = test_key;
  // One bit differs: the last key byte goes from 0x1f to 0x1e.
  other[31] ^= 1;
  auto r = open(other, *sealed);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("aead: "));
}

TEST(SecretBox, ErrorDisplayTexts) {
  EXPECT_EQ(SecretBoxError::invalid_key_file("x").to_string(), "invalid key file: x");
  EXPECT_EQ(SecretBoxError::io("x").to_string(), "io: x");
  EXPECT_EQ(SecretBoxError::seal("x").to_string(), "seal failed: x");
  EXPECT_EQ(fmt::format("{}", SecretBoxError::open("x")), "open failed: x");
}

}  // namespace
}  // namespace halvenord::secretbox
