// Only POSIX-specific code: digests from OpenSSL's libcrypto.
#include <openssl/evp.h>

#include <stdexcept>

#include "platform/hash.h"

namespace velmora::platform {

struct Hasher::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

namespace {

// Naming a digest makes libcrypto look it up in its provider tables under a process-wide lock on
// every start; looked up once, a digest per blob costs no lock shared by the download threads.
const EVP_MD* fetched(HashAlgorithm algorithm) {
  static const EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  static const EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  const EVP_MD* md = algorithm == HashAlgorithm::Sha1 ? sha1 : sha256;
  if (md) return md;
  return algorithm == HashAlgorithm::Sha1 ? EVP_sha1() : EVP_sha256();
}

}  // namespace

Hasher::Hasher(HashAlgorithm algorithm) : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  const EVP_MD* md = fetched(algorithm);
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, md, nullptr) != 1) throw std::runtime_error("digest unavailable");
}

Hasher::~Hasher() = default;

void Hasher::update(std::string_view bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
}

std::string Hasher::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(state_->ctx, digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace velmora::platform
