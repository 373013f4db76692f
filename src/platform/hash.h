// SHA-1 and SHA-256 from the system's own implementations (OpenSSL libcrypto on Linux, CNG on
// Windows), streaming, so that a download can be hashed while it is written.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace velmora::platform {

enum class HashAlgorithm { Sha1, Sha256 };

class Hasher {
 public:
  explicit Hasher(HashAlgorithm algorithm);
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void update(std::string_view bytes);
  // The digest as lower-case hexadecimal. Ends the computation: update() is not called afterwards.
  std::string hex_digest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string sha256_hex(std::string_view bytes);

}  // namespace velmora::platform
