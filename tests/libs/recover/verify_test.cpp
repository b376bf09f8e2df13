/*
 * Pins the exact bytes behind a row's hash: the canonical JSON text first, then the order in which
 * the previous hash, the time, the text fields and that JSON are joined. The hash test builds the
 * input by hand and runs it through OpenSSL's SHA256, so the expected value does not come from
 * row_hash itself.
 */
#include "recover/verify.hpp"

#include "common/json.hpp"

#include <gtest/gtest.h>

#include <openssl/sha.h>

using recover::verify::canonical_json;

TEST(CanonicalJson, SortsMembersAtEveryDepthWithoutWhitespace) {
  struct Case {
    const char* input;
    const char* canonical;
  };
  // Keys sort by byte value, not alphabetically: B (0x42), _ (0x5F), a (0x61), then é, whose UTF-8
  // form starts with 0xC3. Numbers keep their form: 1.0 does not become 1, and 2^64-1 keeps all
  // its digits.
  const Case cases[] = {
      {R"({"b":1,"a":{"d":true,"c":null}})", R"({"a":{"c":null,"d":true},"b":1})"},
      {R"([3,{"z":[],"y":{}},"x"])", R"([3,{"y":{},"z":[]},"x"])"},
      {R"({"s":"tab\there \"q\" back\\ slash/ \u0001 \u001f é"})", "{\"s\":\"tab\\there \\\"q\\\" back\\\\ slash/ \\u0001 \\u001f é\"}"},
      {R"({"n":[1.0,0.5,-2,1e300,18446744073709551615]})", R"({"n":[1.0,0.5,-2,1e300,18446744073709551615]})"},
      {R"({"B":1,"a":2,"é":3,"_":4})", "{\"B\":1,\"_\":4,\"a\":2,\"é\":3}"},
  };
  for (const auto& c : cases) {
    auto v = hv::json::parse(c.input);
    ASSERT_TRUE(v) << c.input;
    EXPECT_EQ(canonical_json(*v), c.canonical) << c.input;
  }
}

TEST(RowHash, HashInputIsTheDocumentedConcatenation) {
  recover::verify::Hash prev{};
  prev[0] = 0xAB;
  // Every byte differs, so a swapped or dropped byte changes the hash; the input below holds them
  // most significant first.
  const hv::TimePoint at{std::chrono::microseconds(0x0102030405060708LL)};
  auto details = hv::json::parse(R"({"b":1,"a":2})").value();
  auto got = recover::verify::row_hash(prev, at, "site.create_requested", std::nullopt, std::string_view("x"), details);

  std::string input(reinterpret_cast<const char*>(prev.data()), prev.size());
  input += std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  input += "site.create_requested";
  input += '\x1F';
  input += '\x1F';  // null target kind: nothing before the separator
  input += "x";
  input += '\x1F';
  input += R"({"a":2,"b":1})";
  recover::verify::Hash want{};
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), want.data());
  EXPECT_EQ(recover::verify::hex(got), recover::verify::hex(want));

  // A null and an empty target hash alike; a changed field changes the hash.
  EXPECT_EQ(recover::verify::row_hash(prev, at, "a", std::nullopt, std::nullopt, details),
            recover::verify::row_hash(prev, at, "a", std::string_view(""), std::string_view(""), details));
  EXPECT_NE(recover::verify::row_hash(prev, at, "a", std::nullopt, std::nullopt, details),
            recover::verify::row_hash(prev, at + std::chrono::microseconds(1), "a", std::nullopt, std::nullopt, details));
}
