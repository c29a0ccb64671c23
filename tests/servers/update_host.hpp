#pragma once
// The update service on a loopback https port, for tests: a certificate
// authority made at start (its certificate written to a file that only the
// tests trust), a minisign key pair made at start, zip packages built in
// memory, and a server that answers update checks and package downloads as
// each test scripts them. Every request is recorded with its headers.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace test_servers {

// Signs like minisign with a key pair made at construction.
class MinisignKey {
 public:
  MinisignKey();
  // Base64 of the two-line public key file.
  std::string public_key() const;
  // Base64 of the four-line signature file; `prehashed` signs the BLAKE2b-512 hash.
  std::string sign(const std::string& message, const std::string& trusted_comment = "timestamp:0\tfile:brolvek.zip",
                   bool prehashed = true) const;

 private:
  std::string key_id_;
  std::string public_key_;
  std::string secret_key_;
};

// The signature text with its trusted comment changed after signing.
std::string with_altered_comment(const std::string& signature_b64);

struct ZipEntry {
  std::string name;
  std::string bytes;
  unsigned mode = 0644;  // Unix permission bits; 0120777 makes a link entry
};
std::string make_zip(const std::vector<ZipEntry>& entries);

struct CheckReply {
  int status = 204;
  std::string body;
  std::chrono::milliseconds delay{0};
};

struct PackageReply {
  enum class Kind { Length, Chunked, CutAfter, Status, Overstated };
  Kind kind = Kind::Length;
  std::size_t bytes = 0;  // CutAfter: bytes sent before the connection closes; Overstated: the length announced
  int status = 404;       // Status
};

struct UpdateRequest {
  std::string path;  // with the query
  std::map<std::string, std::string> headers;  // lower-case names
};

class UpdateHost {
 public:
  UpdateHost();
  ~UpdateHost();
  UpdateHost(const UpdateHost&) = delete;
  UpdateHost& operator=(const UpdateHost&) = delete;

  // "https://127.0.0.1:<port>"
  std::string base_url() const;
  // The authority's certificate (PEM).
  const std::filesystem::path& ca_file() const { return ca_file_; }

  // Answers for the next checks, in order; then 204.
  void script_checks(std::vector<CheckReply> replies);
  // Serves `bytes` at "/packages/<name>"; replies for its next requests, then Length.
  void put_package(const std::string& name, std::string bytes, std::vector<PackageReply> replies = {});
  // A release JSON offering `version` from "/packages/<name>".
  std::string release(const std::string& version, const std::string& name, const std::string& signature) const;
  std::vector<UpdateRequest> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::filesystem::path ca_file_;
};

}  // namespace test_servers
