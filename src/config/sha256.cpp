/*
 * Computes SHA-256 over bytes fed in pieces and compares digests as hex text. file_hex runs a
 * fresh Hasher through hash_file, which reads the file block by block, then finalises it once. The
 * OpenSSL context stays inside State, so the header needs no OpenSSL include.
 */
#include "config/sha256.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>

#include "error/try.hpp"

namespace config::sha256 {

struct Hasher::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Hasher::Hasher() : state_(std::make_unique<State>()) { EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr); }
// Defined here, where State is complete, because unique_ptr must be able to delete it.
Hasher::~Hasher() = default;

void Hasher::update(const char* data, std::size_t size) { EVP_DigestUpdate(state_->ctx, data, size); }

std::string Hasher::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High nibble first: byte 0x3f becomes '3', then 'f'.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

error::Result<void> hash_file(const std::filesystem::path& path, Hasher& hasher) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return error::fail(error::io_errno(errno));
  std::string buffer(64 * 1024, '\0');
  error::Result<void> outcome;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) outcome = error::fail(error::io_errno(errno));
    // Zero is end of file and leaves outcome a success; errors leave by the same break, so the
    // descriptor is closed either way.
    if (n <= 0) break;
    hasher.update(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return outcome;
}

error::Result<std::string> file_hex(const std::filesystem::path& path) {
  Hasher hasher;
  BROLVEK_TRY_VOID(hash_file(path, hasher));
  return hasher.hex();
}

bool same_digest(std::string_view computed, std::string_view expected) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // Sizes go first: std::equal reads expected for computed's whole length.
  return computed.size() == expected.size() &&
         std::equal(computed.begin(), computed.end(), expected.begin(),
                    [&](char a, char b) { return lower(a) == lower(b); });
}

}  // namespace config::sha256
