#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <stdexcept>

#include "platform/platform.hpp"

namespace pelta::platform {

std::array<unsigned char, 20> sha1(std::span<const char> bytes) {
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
