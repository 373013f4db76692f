// Only Win32-specific code: digests from CNG (BCrypt), which uses the processor's SHA extensions.
#include <windows.h>
#include <bcrypt.h>

#include <stdexcept>
#include <vector>

#include "platform/hash.h"

namespace velmora::platform {

namespace {

// Opening an algorithm provider is the expensive part of a digest and its handle may serve any
// number of threads at once, so each is opened once for the process (and never closed) instead
// of once a digest, which is once a blob.
BCRYPT_ALG_HANDLE provider(HashAlgorithm algorithm) {
  const auto open = [](const wchar_t* id) {
    BCRYPT_ALG_HANDLE h = nullptr;
    return BCryptOpenAlgorithmProvider(&h, id, nullptr, 0) < 0 ? nullptr : h;
  };
  static const BCRYPT_ALG_HANDLE sha1 = open(BCRYPT_SHA1_ALGORITHM);
  static const BCRYPT_ALG_HANDLE sha256 = open(BCRYPT_SHA256_ALGORITHM);
  return algorithm == HashAlgorithm::Sha1 ? sha1 : sha256;
}

}  // namespace

struct Hasher::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() {
    if (hash) BCryptDestroyHash(hash);
  }
};

Hasher::Hasher(HashAlgorithm algorithm) : state_(std::make_unique<State>()) {
  const BCRYPT_ALG_HANDLE algorithm_handle = provider(algorithm);
  if (!algorithm_handle || BCryptCreateHash(algorithm_handle, &state_->hash, nullptr, 0, nullptr, 0, 0) < 0)
    throw std::runtime_error("digest unavailable");
}

Hasher::~Hasher() = default;

void Hasher::update(std::string_view bytes) {
  while (!bytes.empty()) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 1u << 30));
    BCryptHashData(state_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), chunk, 0);
    bytes.remove_prefix(chunk);
  }
}

std::string Hasher::hex_digest() {
  DWORD length = 0, got = 0;
  BCryptGetProperty(state_->hash, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&length), sizeof length, &got, 0);
  std::vector<unsigned char> digest(length);
  BCryptFinishHash(state_->hash, digest.data(), length, 0);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace velmora::platform
