#pragma once
// Minisign signatures (Ed25519) of update packages.
//
// The public key is Base64 of a two-line key file: an untrusted comment, then
// Base64 of "Ed", an 8-byte key id and the 32-byte public key. A signature is
// Base64 of a four-line signature file: an untrusted comment; Base64 of the
// algorithm ("Ed": the bytes themselves are signed, "ED": their BLAKE2b-512
// hash), the key id and the 64-byte signature; "trusted comment: " and the
// comment; Base64 of the global signature over the signature and the comment.
// A package passes only when the key ids match and both signatures verify.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace platform::updater::minisign {

// Why a signature does not pass, in words for the update log.
struct Refusal {
  std::string text;
};

// Success, or the reason the signature does not hold for `message`.
std::expected<void, Refusal> verify(std::string_view public_key_b64, std::string_view signature_b64,
                                    std::string_view message);

// Standard Base64 with padding; nothing when the text is not Base64.
std::optional<std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

}  // namespace platform::updater::minisign
