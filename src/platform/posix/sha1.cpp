// OpenSSL's SHA-1 routines are called directly. The EVP interface computes the same digest with
// the same code, but its first use loads OpenSSL's provider machinery, which adds about 2 MiB of
// resident memory to a program that needs one algorithm; these routines are deprecated in
// OpenSSL 3 but kept in all of its 3.x releases.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <stdexcept>

#include "platform/platform.hpp"

namespace pelta::platform {

std::array<unsigned char, 20> sha1(std::span<const char> bytes) {
  static_assert(SHA_DIGEST_LENGTH == 20);
  std::array<unsigned char, 20> digest{};
  // A fresh context per call: nothing of an earlier digest can carry over.
  SHA_CTX context;
  if (SHA1_Init(&context) != 1 || SHA1_Update(&context, bytes.data(), bytes.size()) != 1 ||
      SHA1_Final(digest.data(), &context) != 1) {
    // Only a broken or restricted crypto library gets here; main ends the run with this text.
    throw std::runtime_error("the SHA-1 digest could not be computed");
  }
  return digest;
}

}  // namespace pelta::platform
