#pragma once
// Protection of secrets at rest (the cloud API key) for the current user.
//
// A secret is sealed with AES-256-GCM under a random 32-byte key. That key
// lives in the desktop keyring (freedesktop Secret Service) when one answers,
// else in a file readable only by the user (mode 0600) beside the database.
// The sealed text names where its key lives, so a value stays readable when
// the keyring comes and goes between runs. A keyring that does not answer
// within a few seconds is not waited for again until it answers.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace platform::secret {

enum class KeyPlace { Keyring, File };

struct Options {
  std::filesystem::path key_dir;  // where the key file lives (the data directory)
  bool use_keyring = true;        // tests turn the keyring off to force the file
};

// The name of the key file inside `key_dir`.
inline constexpr std::string_view kKeyFileName = "brolvek.key";

// True when `stored` is in the sealed form (as opposed to a clear value an
// earlier version stored).
bool is_sealed(std::string_view stored);

// Where a sealed value's key lives; nothing for a value that is not sealed.
std::optional<KeyPlace> key_place(std::string_view stored);

// Seals `plain`, creating the key on first use.
error::Result<std::string> seal(const Options& options, std::string_view plain);

// Opens a sealed value; nothing when its key is missing or the value was
// altered or sealed for another user.
std::optional<std::string> open(const Options& options, std::string_view sealed);

// Forgets the keys cached by this process (tests; a changed data directory).
void forget_cached_keys();

}  // namespace platform::secret
