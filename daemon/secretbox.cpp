#include "daemon/secretbox.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <utility>

namespace halvenord::secretbox {

namespace {

// The cipher's own error: it says nothing more than that the operation failed,
// whether the input was refused or the tag did not verify.
constexpr std::string_view aead_error = "aead: AES-256-GCM operation failed";

// GCM encrypts at most 2^36 bytes under one nonce.
constexpr std::uint64_t max_plaintext = std::uint64_t{1} << 36;

// EVP takes int lengths; feed large inputs in pieces.
constexpr std::size_t max_chunk = std::size_t{1} << 30;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

SecretBoxError make(SecretBoxError::Kind kind, std::string message) {
  SecretBoxError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

}  // namespace

SecretBoxError SecretBoxError::invalid_key_file(std::string m) {
  return make(Kind::InvalidKeyFile, std::move(m));
}
SecretBoxError SecretBoxError::io(std::string m) { return make(Kind::Io, std::move(m)); }
SecretBoxError SecretBoxError::seal(std::string m) { return make(Kind::Seal, std::move(m)); }
SecretBoxError SecretBoxError::open(std::string m) { return make(Kind::Open, std::move(m)); }

std::string SecretBoxError::to_string() const {
  switch (kind) {
    case Kind::InvalidKeyFile: return fmt::format("invalid key file: {}", message);
    case Kind::Io: return fmt::format("io: {}", message);
    case Kind::Seal: return fmt::format("seal failed: {}", message);
    case Kind::Open: return fmt::format("open failed: {}", message);
  }
  return message;
}

hv::Result<Bytes, SecretBoxError> seal(const Key& key, std::span<const std::uint8_t> plaintext) {
  const auto fail = [] { return std::unexpected(SecretBoxError::seal(std::string(aead_error))); };
  if (plaintext.size() > max_plaintext) return fail();

  Bytes out(nonce_len + plaintext.size() + tag_len);
  if (RAND_bytes(out.data(), static_cast<int>(nonce_len)) != 1) {
    return std::unexpected(SecretBoxError::seal("nonce: the random source failed"));
  }
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), key.data(), out.data(), nullptr) != 1) {
    return fail();
  }
  std::size_t done = 0;
  while (done < plaintext.size()) {
    const std::size_t n = std::min(max_chunk, plaintext.size() - done);
    int written = 0;
    if (EVP_EncryptUpdate(ctx.get(), out.data() + nonce_len + done, &written, plaintext.data() + done,
                          static_cast<int>(n)) != 1 ||
        static_cast<std::size_t>(written) != n) {
      return fail();
    }
    done += n;
  }
  int final_len = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + nonce_len + done, &final_len) != 1 || final_len != 0) {
    return fail();
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_len),
                          out.data() + nonce_len + plaintext.size()) != 1) {
    return fail();
  }
  return out;
}

hv::Result<Bytes, SecretBoxError> seal(const Key& key, std::string_view plaintext) {
  return seal(key, std::span(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()));
}

hv::Result<Bytes, SecretBoxError> open(const Key& key, std::span<const std::uint8_t> sealed) {
  if (sealed.size() < overhead) {
    return std::unexpected(
        SecretBoxError::open(fmt::format("sealed blob too short ({} < {})", sealed.size(), overhead)));
  }
  const auto fail = [] { return std::unexpected(SecretBoxError::open(std::string(aead_error))); };
  const std::size_t len = sealed.size() - overhead;
  const std::uint8_t* nonce = sealed.data();
  const std::uint8_t* ciphertext = sealed.data() + nonce_len;
  // EVP wants a writable tag buffer.
  std::array<std::uint8_t, tag_len> tag{};
  std::copy_n(sealed.data() + nonce_len + len, tag_len, tag.begin());

  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), key.data(), nonce, nullptr) != 1) {
    return fail();
  }
  Bytes out(len);
  std::size_t done = 0;
  while (done < len) {
    const std::size_t n = std::min(max_chunk, len - done);
    int written = 0;
    if (EVP_DecryptUpdate(ctx.get(), out.data() + done, &written, ciphertext + done,
                          static_cast<int>(n)) != 1 ||
        static_cast<std::size_t>(written) != n) {
      OPENSSL_cleanse(out.data(), out.size());
      return fail();
    }
    done += n;
  }
  int final_len = 0;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_len), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + done, &final_len) != 1) {
    // The tag did not verify: nothing of the decrypted text leaves this function.
    OPENSSL_cleanse(out.data(), out.size());
    return fail();
  }
  return out;
}

}  // namespace halvenord::secretbox
