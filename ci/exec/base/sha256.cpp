#include "sha256.hpp"

#include <openssl/sha.h>

#include <array>
#include <cstdint>

// The digest's own functions, not the EVP interface: EVP loads OpenSSL's
// providers first, which costs every run of the step 2.3 MiB of memory for
// one digest of its list.
struct Sha256::Context {
  SHA256_CTX state{};
};

Sha256::Sha256() : context_(std::make_unique<Sha256::Context>()) {
  failed_ = SHA256_Init(&context_->state) != 1;
}

Sha256::~Sha256() = default;

void Sha256::add(std::string_view bytes) {
  if (!failed_ && !bytes.empty()) {
    failed_ = SHA256_Update(&context_->state, bytes.data(), bytes.size()) != 1;
  }
}

void Sha256::addPiece(std::string_view bytes) {
  std::array<char, 8> length{};
  std::uint64_t size = bytes.size();
  for (std::size_t i = length.size(); i-- > 0;) {
    length.at(i) = static_cast<char>(size & 0xFFU);
    size >>= 8U;
  }
  add({length.data(), length.size()});
  add(bytes);
}

std::optional<std::string> Sha256::hex() {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  if (failed_ || SHA256_Final(digest.data(), &context_->state) != 1) {
    failed_ = true;
    return std::nullopt;
  }
  failed_ = true;  // finished: nothing more can be added
  static constexpr std::string_view digits = "0123456789abcdef";
  std::string text;
  for (const unsigned char byte : digest) {
    text += digits[byte >> 4U];
    text += digits[byte & 0xFU];
  }
  return text;
}
