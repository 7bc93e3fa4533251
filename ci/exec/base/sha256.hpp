#pragma once

// SHA-256 through OpenSSL's libcrypto, for the digests that tell runs and
// lists apart.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

class Sha256 {
 public:
  Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();

  // Adds `bytes` after their length, as eight bytes, most significant
  // first: two different sequences of pieces never give the same bytes.
  void addPiece(std::string_view bytes);

  // The digest of all that was added, in lowercase hexadecimal, once; none
  // when libcrypto failed.
  [[nodiscard]] std::optional<std::string> hex();

 private:
  void add(std::string_view bytes);

  struct Context;
  std::unique_ptr<Context> context_;
  bool failed_ = false;
};
