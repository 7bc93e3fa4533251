#include "sha256.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdint>

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  failed_ = context_ == nullptr || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1;
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

void Sha256::add(std::string_view bytes) {
  if (!failed_ && !bytes.empty()) {
    failed_ = EVP_DigestUpdate(context_, bytes.data(), bytes.size()) != 1;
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
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (failed_ || EVP_DigestFinal_ex(context_, digest.data(), &size) != 1) {
    failed_ = true;
    return std::nullopt;
  }
  failed_ = true;  // finished: nothing more can be added
  static constexpr std::string_view digits = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < size; ++i) {
    text += digits[digest[i] >> 4U];
    text += digits[digest[i] & 0xFU];
  }
  return text;
}
