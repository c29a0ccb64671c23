/*
 * Turns a secret into a prefixed base64 text and back, with the prefix telling which of two key
 * stores to ask. Sealing asks for the keyring key first and falls to the key file, then encrypts;
 * opening reads the prefix, fetches that one key without ever creating it, and decrypts. Both
 * directions get their key through load_key, which looks in a process-wide cache before going to a
 * store. Keyring calls run on a detached thread that shares a KeyringState with its callers, so
 * three things meet there: the cache, the pending request and the waiting caller. The two mutexes
 * are never held together.
 */
#include "platform/secret.hpp"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::secret {
namespace {

using Key = std::array<unsigned char, 32>;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::string_view kKeyringPrefix = "brolvek-sealed:keyring:";
constexpr std::string_view kFilePrefix = "brolvek-sealed:file:";
constexpr auto kKeyringTimeout = std::chrono::seconds(3);

// Must stay the counterpart of key_place: the same text is written in front of the value, used to
// find the key again, and authenticated as additional data by encrypt and decrypt.
std::string_view prefix_of(KeyPlace place) { return place == KeyPlace::Keyring ? kKeyringPrefix : kFilePrefix; }

std::string base64_encode(const std::vector<unsigned char>& bytes) {
  // Base64 makes 4 characters of each started group of 3 bytes, and EVP_EncodeBlock adds a
  // terminating zero, hence the extra 1. For a 32-byte key that is 4 * 11 + 1 = 45 bytes of room,
  // cut back to the 44 characters returned in n.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::vector<unsigned char> out(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes, so they are cut off here. The 44 characters of a
  // 32-byte key end in one "=": n is 33, and 33 - 1 gives 32 again. Without this the length check
  // in key_from_text would refuse a good key.
  std::size_t padding = 0;
  if (text.ends_with("==")) padding = 2;
  else if (text.ends_with("=")) padding = 1;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

// --- process-wide cache -----------------------------------------------------

std::mutex cache_mutex;
// Guarded by cache_mutex. Keyring entries use an empty string as the second half of the pair, file
// entries the key directory, so two data directories never share a key.
std::map<std::pair<KeyPlace, std::string>, Key> cache;

// --- keys kept in the desktop keyring -------------------------------------

const SecretSchema* keyring_schema() {
  static const SecretSchema schema = {
      "org.brolvek.Brolvek.SealKey",
      SECRET_SCHEMA_NONE,
      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}
constexpr const char* kPurpose = "api-key-seal";

// Accepts only text that decodes to exactly 32 bytes; a shorter or longer entry counts as no key
// rather than being cut or filled up.
std::optional<Key> key_from_text(std::string_view text) {
  const auto bytes = base64_decode(text);
  if (!bytes || bytes->size() != Key{}.size()) return std::nullopt;
  Key key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// Talks to the keyring; may block on a keyring that never answers, so callers
// run it with a time limit.
std::optional<Key> keyring_key_blocking(bool create) {
  GError* error = nullptr;
  gchar* stored = secret_password_lookup_sync(keyring_schema(), nullptr, &error, "purpose", kPurpose, nullptr);
  if (error) {
    g_error_free(error);
    return std::nullopt;
  }
  if (stored) {
    auto key = key_from_text(stored);
    secret_password_free(stored);
    // An entry that does not decode to a key is treated like a missing one: a lookup gives
    // nothing, while a creating call goes on and stores a new key under the same attribute.
    if (key) return key;
    if (!create) return std::nullopt;
  }
  if (!create) return std::nullopt;
  Key key;
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return std::nullopt;
  const std::string text = base64_encode({key.begin(), key.end()});
  const gboolean ok = secret_password_store_sync(keyring_schema(), SECRET_COLLECTION_DEFAULT, "Brolvek key protection",
                                                 text.c_str(), nullptr, &error, "purpose", kPurpose, nullptr);
  if (error) {
    g_error_free(error);
    return std::nullopt;
  }
  // The new key is handed out only once the keyring has accepted it. Otherwise a value could be
  // sealed under a key that no later run can find.
  return ok ? std::optional<Key>(key) : std::nullopt;
}

// One request to the keyring runs at a time, on a thread of its own: a keyring
// waiting for a prompt nobody answers must not hang the caller. Once a caller
// has waited kKeyringTimeout in vain, the keyring counts as absent until that
// request returns: later callers fall back to the key file at once instead of
// waiting again and leaving one more blocked thread each. A late answer fills
// the cache, so values sealed through the keyring open again.
struct KeyringRequest {
  // Whether this request may make a key. A caller that needs one cannot take an empty answer from
  // a plain lookup as final.
  bool create = false;
  std::shared_future<std::optional<Key>> answer;
};

struct KeyringState {
  std::mutex mutex;
  std::optional<KeyringRequest> pending;
  // Set by a caller whose wait ran out and cleared by the request's own thread when it returns.
  bool unresponsive = false;
};

// The state belongs to the process and not to a call, because the detached thread can outlive the
// caller that started it and still has to update it.
KeyringState& keyring_state() {
  static KeyringState state;
  return state;
}

// Starts the request; the caller holds state.mutex.
std::shared_future<std::optional<Key>> start_keyring_request(KeyringState& state, bool create) {
  auto promise = std::make_shared<std::promise<std::optional<Key>>>();
  state.pending = KeyringRequest{create, promise->get_future().share()};
  std::thread([promise, create, &state] {
    // The order of the steps matters. The cache is filled first, then the request is taken off the
    // state, and the promise is fulfilled last, so a caller that wakes and asks for another round
    // does not meet this finished request as pending.
    auto key = keyring_key_blocking(create);
    if (key) {
      std::lock_guard lock(cache_mutex);
      cache.emplace(std::make_pair(KeyPlace::Keyring, std::string()), *key);
    }
    {
      std::lock_guard lock(state.mutex);
      state.pending.reset();
      state.unresponsive = false;
    }
    promise->set_value(key);
  }).detach();
  // The thread may already be done, but it needs state.mutex to reset pending, and the caller
  // still holds that. So pending is still set here.
  return state.pending->answer;
}

std::optional<Key> keyring_key(bool create) {
  // Without a session bus address no request is started, and the caller goes without the keyring
  // at once instead of after a timeout.
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) return std::nullopt;
  auto& state = keyring_state();
  // A caller that needs a key made and finds a plain lookup pending, which
  // answered none, asks once more.
  for (int round = 0; round < 2; ++round) {
    std::shared_future<std::optional<Key>> answer;
    bool answers_this_call = true;
    {
      std::lock_guard lock(state.mutex);
      if (state.unresponsive) return std::nullopt;
      if (state.pending) {
        answer = state.pending->answer;
        // A creating request answers both kinds of caller; a plain lookup answers only another
        // lookup. With a lookup pending and create true this is false || false, so an empty answer
        // leads to the second round.
        answers_this_call = state.pending->create || !create;
      } else {
        answer = start_keyring_request(state, create);
      }
    }
    if (answer.wait_for(kKeyringTimeout) != std::future_status::ready) {
      std::lock_guard lock(state.mutex);
      // The answer may have come between the end of the wait and taking the lock. Then pending is
      // empty, and setting the flag would leave it on with no thread left to clear it.
      if (state.pending) state.unresponsive = true;
      return std::nullopt;
    }
    auto key = answer.get();
    if (key || answers_this_call) return key;
  }
  return std::nullopt;
}

// --- keys kept in a file ----------------------------------------------------

error::Result<Key> read_key_file(const std::filesystem::path& path) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, so the key
  // is read from, and the mode changed on, a file that really lies in the directory.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return error::fail(error::io_errno(errno));
  struct stat info {};
  Key key;
  ssize_t got = -1;
  // The checks use the open descriptor, so they concern the very file that is read. If one fails,
  // got stays at -1 and the file is reported as damaged, as it is for a short read.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size == static_cast<off_t>(key.size())) {
    if ((info.st_mode & 077) != 0) ::fchmod(fd, 0600);  // never leave it readable by others
    got = ::read(fd, key.data(), key.size());
  }
  ::close(fd);
  if (got != static_cast<ssize_t>(key.size())) return error::fail(error::internal("the key file is damaged: " + path.string()));
  return key;
}

error::Result<Key> create_key_file(const std::filesystem::path& path) {
  Key key;
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return error::fail(error::internal("no random bytes for a key"));
  // Write a private temporary file, then link it into place: a racing creator
  // either wins whole or finds ours whole, never a half-written key.
  std::string temp = (path.parent_path() / ".brolvek.key.XXXXXX").string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return error::fail(error::io_errno(errno));
  ::fchmod(fd, 0600);
  const bool written = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written) {
    // Saved before unlink, which may overwrite errno; the same holds after link below.
    const int saved = errno;
    ::unlink(temp.c_str());
    return error::fail(error::io_errno(saved));
  }
  // link, unlike rename, fails with EEXIST instead of replacing a file that is already there. The
  // loser of a race then reads the winner's key, so both processes seal under the same one.
  // Unlinking the temporary name leaves the linked file intact.
  const int linked = ::link(temp.c_str(), path.c_str());
  const int saved = errno;
  ::unlink(temp.c_str());
  if (linked == 0) return key;
  if (saved == EEXIST) return read_key_file(path);
  return error::fail(error::io_errno(saved));
}

error::Result<Key> file_key(const std::filesystem::path& dir, bool create) {
  const auto path = dir / kKeyFileName;
  auto key = read_key_file(path);
  if (key || !create) return key;
  // Only a file that does not exist leads to a new key. A damaged or unreadable one is reported as
  // it is, since values may already be sealed under it.
  if (key.error().kind != error::ErrorKind::Io || key.error().io.os_code != ENOENT) return key;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return create_key_file(path);
}

error::Result<Key> load_key(KeyPlace place, const Options& options, bool create) {
  // Has to match the pair that the keyring thread puts into the cache, or a late keyring answer
  // would never be found here.
  const auto id = std::make_pair(place, place == KeyPlace::File ? options.key_dir.string() : std::string());
  {
    // The lock is dropped before the key is loaded. Held during a keyring wait, it would stop the
    // request's thread from storing its key and finishing, and block lookups of file keys too.
    std::lock_guard lock(cache_mutex);
    if (const auto it = cache.find(id); it != cache.end()) return it->second;
  }
  error::Result<Key> key = error::fail(error::internal("no keyring answered"));
  if (place == KeyPlace::File) {
    key = file_key(options.key_dir, create);
  } else if (auto found = keyring_key(create)) {
    key = *found;
  }
  if (key) {
    std::lock_guard lock(cache_mutex);
    // emplace keeps an entry that another thread added in the meantime. Failures are not cached,
    // so a later call tries the store again.
    cache.emplace(id, *key);
  }
  return key;
}

// --- AES-256-GCM ------------------------------------------------------------

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The result is laid out as nonce, encrypted text, tag: 5 bytes of text give 12 + 5 + 16 = 33
// bytes. The nonce is drawn anew for each call because GCM loses its protection when one repeats
// under the same key.
std::optional<std::vector<unsigned char>> encrypt(const Key& key, std::string_view aad, std::string_view plain) {
  std::vector<unsigned char> out(kNonceSize + plain.size() + kTagSize);
  if (RAND_bytes(out.data(), kNonceSize) != 1) return std::nullopt;
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  // The calls must run in this order: key and nonce, additional data (marked by the null output),
  // text, final, and only then the tag, which does not exist before the final step.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), out.data()) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()), static_cast<int>(aad.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), out.data() + kNonceSize, &len, reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceSize + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + kNonceSize + plain.size()) == 1;
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::string> decrypt(const Key& key, std::string_view aad, const std::vector<unsigned char>& sealed) {
  // A value of exactly 28 bytes is valid and holds an empty text; anything shorter would make the
  // subtraction below wrap around.
  if (sealed.size() < kNonceSize + kTagSize) return std::nullopt;
  const std::size_t text_size = sealed.size() - kNonceSize - kTagSize;
  std::string plain(text_size, '\0');
  std::array<unsigned char, kTagSize> tag;
  std::copy(sealed.end() - kTagSize, sealed.end(), tag.begin());
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), sealed.data()) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()), static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, sealed.data() + kNonceSize, static_cast<int>(text_size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
  if (!ok) return std::nullopt;
  return plain;
}

}  // namespace

// Looks at the prefix alone; a value that passes may still fail to open.
bool is_sealed(std::string_view stored) { return key_place(stored).has_value(); }

std::optional<KeyPlace> key_place(std::string_view stored) {
  if (stored.starts_with(kKeyringPrefix)) return KeyPlace::Keyring;
  if (stored.starts_with(kFilePrefix)) return KeyPlace::File;
  return std::nullopt;
}

error::Result<std::string> seal(const Options& options, std::string_view plain) {
  KeyPlace place = KeyPlace::File;
  error::Result<Key> key = error::fail(error::internal("keyring not used"));
  if (options.use_keyring) {
    key = load_key(KeyPlace::Keyring, options, true);
    // The place is recorded only when the keyring gave a key, so the prefix written below names
    // the store that really holds it.
    if (key) place = KeyPlace::Keyring;
  }
  if (!key) key = load_key(KeyPlace::File, options, true);
  if (!key) return error::fail(key.error());
  const auto prefix = prefix_of(place);
  const auto sealed = encrypt(*key, prefix, plain);
  if (!sealed) return error::fail(error::internal("sealing a secret failed"));
  return std::string(prefix) + base64_encode(*sealed);
}

std::optional<std::string> open(const Options& options, std::string_view sealed) {
  const auto place = key_place(sealed);
  if (!place) return std::nullopt;
  // There is no fallback to the file key here: it is a different key, and the prefix is part of
  // the authenticated data.
  if (*place == KeyPlace::Keyring && !options.use_keyring) return std::nullopt;
  const auto prefix = prefix_of(*place);
  const auto bytes = base64_decode(sealed.substr(prefix.size()));
  if (!bytes) return std::nullopt;
  // Passes create as false, as a newly made key could not open a value sealed earlier.
  const auto key = load_key(*place, options, false);
  if (!key) return std::nullopt;
  return decrypt(*key, prefix, *bytes);
}

void forget_cached_keys() {
  // Clears the cached keys only. The keyring state stays as it is, and a request still running
  // adds its key when it returns.
  std::lock_guard lock(cache_mutex);
  cache.clear();
}

}  // namespace platform::secret
