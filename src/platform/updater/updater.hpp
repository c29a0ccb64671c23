#pragma once
// The updater: asks the update service whether a newer release exists,
// downloads its package and checks the package's signature.
//
// Every address must be https, and the server's certificate must verify
// against the system's authorities (or, in tests only, against the one
// authority a test names). A check sends one GET to the endpoint with its
// placeholders "{{target}}", "{{arch}}" and "{{current_version}}" filled in;
// the service answers 204 when nothing is newer, or 200 with the release JSON
// {"version", "notes", "pub_date", "url", "signature", ...}. A release whose
// version is not above the running one counts as nothing newer.
//
// A download keeps the whole package in memory: it stops at once when more
// bytes arrive than announced (or than the hard limit without an announced
// length), a package announced above that limit is refused before any byte is
// read, and the signature is checked before anything is handed out.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform::updater {

using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kTarget = "linux";
inline constexpr std::string_view kArch = "x86_64";
// No package is read past this, whatever length the server announces.
inline constexpr std::uint64_t kMaxPackageBytes = 2ull << 30;

// A failure in the updater's own words.
struct Failure {
  enum class Kind { Request, Signature, Install };
  Kind kind = Kind::Request;
  std::string text;
  // No answer came at all (no network, a name that does not resolve, a
  // refused connection, a time-out): the service is out of reach, not wrong.
  bool unreachable = false;
};

struct Config {
  std::string public_key;  // Base64 minisign key file
  std::string endpoint;
  Headers headers;
  std::chrono::milliseconds timeout{20'000};
  std::function<void()> before_exit;
  std::string current_version;
  std::optional<std::filesystem::path> trusted_ca;  // tests: the only authority trusted
};

// What the service offered, with what the download and install need.
struct Update {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;
  nlohmann::json raw;  // the whole release JSON
  std::string download_url;
  std::string signature;
  Headers headers;
  std::chrono::milliseconds timeout{1'800'000};
  std::function<void()> before_exit;
  std::string public_key;
  std::optional<std::filesystem::path> trusted_ca;

  void remove_header(std::string_view name);
};

// Nothing newer (nullopt), an offered update, or a failure.
std::expected<std::optional<Update>, Failure> check(const Config& config);

// "1.2.3" (a leading "v" allowed) compared by number; nothing for other texts.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// Called for every chunk: its length and the announced total.
using OnChunk = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

// The verified package bytes.
std::expected<std::string, Failure> download(const Update& update, const OnChunk& on_chunk);

}  // namespace platform::updater
