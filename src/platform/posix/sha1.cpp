#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <stdexcept>

#include "platform/platform.hpp"

namespace pelta::platform {

std::array<unsigned char, 20> sha1(std::span<const char> bytes) {
#if PELTA2VELUNE_CRYPTO_BUILT_IN
  // The portable program carries its own libcrypto: the system's OpenSSL configuration (and the
  // provider modules it may name) belong to another build of the library, so they are not read.
  static const bool set_up = OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
  if (!set_up) throw std::runtime_error("the SHA-1 digest could not be set up");
#endif
  std::array<unsigned char, 20> digest{};
  unsigned int length = 0;
  // A fresh one-shot context per call: nothing of an earlier digest can carry over.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha1(), nullptr) != 1 ||
      length != digest.size()) {
    // Only a broken or restricted crypto library gets here; main ends the run with this text.
    throw std::runtime_error("the SHA-1 digest could not be computed");
  }
  return digest;
}

// The library's per-thread state (its error queue, chiefly) is otherwise freed by a handler that
// runs when the thread ends, and only while the library is still set up.
void release_digest_state() { OPENSSL_thread_stop(); }

}  // namespace pelta::platform
