#include <windows.h>
// After windows.h, whose types it uses.
#include <bcrypt.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "platform/platform.hpp"

namespace pelta::platform {
namespace {

[[noreturn]] void cng_failed(const char* operation, NTSTATUS status) {
  // An NT status carries the facility bit in its error-code form, so its text is found in
  // ntdll's message table.
  throw std::runtime_error(std::string("SHA-1 through CNG failed in ") + operation + ": " +
                           os_error_message(static_cast<int>(status) | 0x10000000));
}

// The algorithm provider is opened once and kept for the life of the process.
BCRYPT_ALG_HANDLE sha1_provider() {
  static BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    NTSTATUS status = BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA1_ALGORITHM, nullptr, 0);
    if (!BCRYPT_SUCCESS(status)) cng_failed("BCryptOpenAlgorithmProvider", status);
    return handle;
  }();
  return provider;
}

}  // namespace

std::array<unsigned char, 20> sha1(std::span<const char> bytes) {
  BCRYPT_HASH_HANDLE hash = nullptr;
  NTSTATUS status = BCryptCreateHash(sha1_provider(), &hash, nullptr, 0, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(status)) cng_failed("BCryptCreateHash", status);
  // BCryptHashData takes at most 4 GiB - 1 bytes at a time.
  while (!bytes.empty()) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 1u << 30));
    auto* data = reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data()));
    status = BCryptHashData(hash, data, chunk, 0);
    if (!BCRYPT_SUCCESS(status)) {
      BCryptDestroyHash(hash);
      cng_failed("BCryptHashData", status);
    }
    bytes = bytes.subspan(chunk);
  }
  std::array<unsigned char, 20> digest;
  status = BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
  BCryptDestroyHash(hash);
  if (!BCRYPT_SUCCESS(status)) cng_failed("BCryptFinishHash", status);
  return digest;
}

// CNG keeps nothing per thread: its provider handle is the process's.
void release_digest_state() {}

}  // namespace pelta::platform
