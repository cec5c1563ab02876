#include <windows.h>
#include <bcrypt.h>

#include <fstream>
#include <vector>

#include "app/file_digest.h"

namespace zq {

std::string fileSha256(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) return {};
  BCRYPT_HASH_HANDLE hash = nullptr;
  std::string out;
  if (BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) == 0) {
    std::vector<char> buffer(1 << 16);
    bool ok = true;
    while (ok && in) {
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      if (in.gcount() > 0)
        ok = BCryptHashData(hash, reinterpret_cast<PUCHAR>(buffer.data()), static_cast<ULONG>(in.gcount()), 0) == 0;
    }
    unsigned char digest[32];
    if (ok && !in.bad() && BCryptFinishHash(hash, digest, sizeof digest, 0) == 0) {
      static constexpr char kHex[] = "0123456789abcdef";
      for (unsigned char b : digest) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0F]);
      }
    }
    BCryptDestroyHash(hash);
  }
  BCryptCloseAlgorithmProvider(algorithm, 0);
  return out;
}

// Windows hands the parent the whole 32-bit code.
int processExitCode(int code) { return code; }

}  // namespace zq
