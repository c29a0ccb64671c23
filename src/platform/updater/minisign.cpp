/*
 * Checks an update package against a Minisign key and signature, stopping at the first Refusal.
 * Both inputs are Base64 twice over: verify decodes the outer text, splits it with lines_of and
 * decodes the inner lines. Format and key id are settled before any cryptography, then the
 * package's signature is verified, and last the one that covers the trusted comment.
 */
#include "platform/updater/minisign.hpp"

#include <sodium.h>

#include <array>
#include <vector>

namespace platform::updater::minisign {

namespace {

constexpr std::size_t kKeyIdBytes = 8;
// With libsodium's sizes this is 2 + 8 + 32 = 42 bytes, and a signature record is 2 + 8 + 64 = 74.
constexpr std::size_t kKeyRecordBytes = 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t kSignatureRecordBytes = 2 + kKeyIdBytes + crypto_sign_BYTES;
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

std::unexpected<Refusal> refuse(std::string text) { return std::unexpected(Refusal{std::move(text)}); }

// The views point into `text`, whose owner must outlive them. A final newline adds no empty line:
// "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

const unsigned char* bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

bool init_sodium() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
  // Decoded data is never longer than its Base64, so the text's own size is room enough.
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  // No characters are ignored and no end pointer is passed, so a stray newline or trailing text
  // makes the whole decode fail.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

std::string base64_encode(std::string_view data) {
  std::string out(sodium_base64_ENCODED_LEN(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes(data), data.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::expected<void, Refusal> verify(std::string_view public_key_b64, std::string_view signature_b64,
                                    std::string_view message) {
  if (!init_sodium()) return refuse("the signature library could not start");
  const auto key_file = base64_decode(public_key_b64);
  if (!key_file) return refuse("the public key is not Base64");
  const auto key_lines = lines_of(*key_file);
  // Only the second line counts; a file with fewer lines ends up in the malformed refusal below.
  const auto key = key_lines.size() >= 2 ? base64_decode(key_lines[1]) : std::nullopt;
  // The exact size keeps the fixed offsets used later in range: id at 2..9, key at 10..41.
  if (!key || key->size() != kKeyRecordBytes || key->substr(0, 2) != "Ed") return refuse("the public key is malformed");

  const auto signature_file = base64_decode(signature_b64);
  if (!signature_file) return refuse("the signature is not Base64");
  const auto lines = lines_of(*signature_file);
  // The line count is tested first, so that indexing up to lines[3] is valid.
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return refuse("the signature is malformed");
  }
  const auto record = base64_decode(lines[1]);
  if (!record || record->size() != kSignatureRecordBytes) return refuse("the signature is malformed");
  const auto algorithm = record->substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return refuse("the signature uses an unsupported algorithm");
  if (record->substr(2, kKeyIdBytes) != key->substr(2, kKeyIdBytes)) return refuse("the signature was made with another key");
  const auto* public_key = bytes(*key) + 2 + kKeyIdBytes;
  const auto signature = std::string_view(*record).substr(2 + kKeyIdBytes);

  // Declared outside the branch because signed_bytes may view it until the verification below.
  std::string hashed;
  std::string_view signed_bytes = message;
  if (algorithm == "ED") {
    hashed.resize(crypto_generichash_BYTES_MAX);
    crypto_generichash(reinterpret_cast<unsigned char*>(hashed.data()), hashed.size(), bytes(message), message.size(),
                       nullptr, 0);
    signed_bytes = hashed;
  }
  if (crypto_sign_verify_detached(bytes(signature), bytes(signed_bytes), signed_bytes.size(), public_key) != 0) {
    return refuse("the package does not match its signature");
  }

  const auto comment = lines[2].substr(kTrusted.size());
  const auto global = base64_decode(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) return refuse("the trusted comment's signature is malformed");
  // The global signature covers the 64 raw signature bytes followed directly by the comment
  // without its prefix or line ending: a comment "v2" makes 66 bytes.
  std::string covered(signature);
  covered += comment;
  if (crypto_sign_verify_detached(bytes(*global), bytes(covered), covered.size(), public_key) != 0) {
    return refuse("the trusted comment does not match its signature");
  }
  return {};
}

}  // namespace platform::updater::minisign
