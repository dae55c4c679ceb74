#pragma once

// SHA-256 through OpenSSL, written as 64 lowercase hexadecimal characters.

#include <cstddef>
#include <memory>
#include <span>
#include <string>

namespace gm_ocr::detail {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::byte> bytes);
  std::string finish_hex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace gm_ocr::detail
