/*
 * Stands in for an update service: it makes the keys, certificates, signatures and zip archives a
 * test needs, then serves checks and packages over TLS from a background thread. MinisignKey and
 * make_zip only build data, which the test hands to an UpdateHost through put_package, release and
 * script_checks. The listener's handlers take scripted replies from the front of their queues and
 * fall back to a default once a queue is empty. Handlers and test threads meet only in Impl, whose
 * mutex guards the scripts, packages and request log. Shutdown first wakes delayed replies, then
 * stops the server and joins its thread.
 */
#include "servers/update_host.hpp"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sodium.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace test_servers {

namespace {

constexpr std::size_t kChunk = 64 * 1024;

// The encoded length from libsodium counts the closing NUL that sodium_bin2base64 writes, so the
// last character is dropped: 3 bytes need a buffer of 5 and return 4 characters.
std::string b64(std::string_view data) {
  std::string out(sodium_base64_ENCODED_LEN(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// Decoded data is never longer than its base64 text, so a buffer of the text's size is enough; it
// is then cut to the length libsodium reports.
std::string unb64(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr, &length,
                    nullptr, sodium_base64_VARIANT_ORIGINAL);
  out.resize(length);
  return out;
}

// Returns the bare 64-byte Ed25519 signature, without the message. The key must be the full secret
// key that crypto_sign_keypair produced, since its length is not passed along.
std::string detached(std::string_view message, const std::string& secret_key) {
  std::string signature(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       reinterpret_cast<const unsigned char*>(secret_key.data()));
  return signature;
}

// ---- certificates ----

EVP_PKEY* new_key() { return EVP_EC_gen("P-256"); }

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("certificate extension");
  // X509_add_ext stores a copy of the extension, so this function still owns ext and has to free
  // it.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// With a null issuer the result is a self-signed authority; otherwise it is a server certificate
// signed by issuer_key. The caller owns the returned certificate and keeps its own reference to
// the keys.
X509* new_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  X509* cert = X509_new();
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Validity starts an hour in the past and ends seven days ahead, both relative to the moment the
  // certificate is made.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer ? issuer : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  if (issuer) {
    add_extension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    // base_url() names the host by its IP address, and a client checks an address against the IP
    // entries here, not against the DNS ones.
    add_extension(cert, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add_extension(cert, signer, NID_ext_key_usage, "serverAuth");
  } else {
    add_extension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  // The signature covers every field set above, so it has to come last; a later change to the
  // certificate would invalidate it.
  X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

}  // namespace

MinisignKey::MinisignKey() {
  // sodium_init returns 1 when the library is already set up, so a second key in the same process
  // is no error; only a negative result is.
  if (sodium_init() < 0) throw std::runtime_error("sodium_init");
  public_key_.resize(crypto_sign_PUBLICKEYBYTES);
  secret_key_.resize(crypto_sign_SECRETKEYBYTES);
  crypto_sign_keypair(reinterpret_cast<unsigned char*>(public_key_.data()),
                      reinterpret_cast<unsigned char*>(secret_key_.data()));
  key_id_.resize(8);
  randombytes_buf(key_id_.data(), key_id_.size());
}

// The payload is "Ed", the 8-byte key id and the 32-byte key, 42 bytes in all. The comment line
// prints the id as a little-endian number, so id bytes 01 02 up to 08 read 0807060504030201. The
// finished file is encoded in base64 once more.
std::string MinisignKey::public_key() const {
  std::uint64_t id = 0;
  for (int i = 7; i >= 0; --i) id = (id << 8) | static_cast<unsigned char>(key_id_[i]);
  const auto file = fmt::format("untrusted comment: minisign public key {:016X}\n{}\n", id, b64("Ed" + key_id_ + public_key_));
  return b64(file);
}

// The file carries two signatures: one over the message or its hash, and a global one over the
// first signature plus the trusted comment. The tag before the key id tells a verifier which form
// was signed: "ED" for the hash, "Ed" for the message itself.
std::string MinisignKey::sign(const std::string& message, const std::string& trusted_comment, bool prehashed) const {
  std::string signed_bytes = message;
  if (prehashed) {
    signed_bytes.assign(crypto_generichash_BYTES_MAX, '\0');
    crypto_generichash(reinterpret_cast<unsigned char*>(signed_bytes.data()), signed_bytes.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(), nullptr, 0);
  }
  const auto signature = detached(signed_bytes, secret_key_);
  const auto global = detached(signature + trusted_comment, secret_key_);
  const auto file = fmt::format("untrusted comment: signature from minisign secret key\n{}\ntrusted comment: {}\n{}\n",
                                b64((prehashed ? "ED" : "Ed") + key_id_ + signature), trusted_comment, b64(global));
  return b64(file);
}

// Inserts one character right after the label, so "timestamp:0" becomes "xtimestamp:0". The
// message signature still holds while the global one no longer does. The search text starts with a
// newline so that it cannot match inside "untrusted comment: " on the first line; its length is
// the 18 added below. Expects text made by sign().
std::string with_altered_comment(const std::string& signature_b64) {
  auto file = unb64(signature_b64);
  const auto at = file.find("\ntrusted comment: ");
  file.insert(at + 18, "x");
  return b64(file);
}

std::string make_zip(const std::vector<ZipEntry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  // zip_close gives up the archive's reference to this source. The extra reference keeps the
  // buffer alive so that the finished archive can be read from it; zip_source_free below releases
  // it.
  zip_source_keep(buffer);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("zip_open_from_source");
  for (const auto& entry : entries) {
    auto* copy = new std::string(entry.bytes);
    zip_source_t* data = zip_source_buffer(archive, copy->data(), copy->size(), 0);
    const auto index = zip_file_add(archive, entry.name.c_str(), data, ZIP_FL_ENC_UTF_8);
    zip_set_file_compression(archive, index, ZIP_CM_STORE, 0);
    // Unix modes live in the upper 16 bits of the attributes. A mode without file type bits is
    // marked as a regular file, so 0644 becomes 0100644, while 0120777 already has a type and
    // stays a link.
    zip_file_set_external_attributes(archive, index, 0, ZIP_OPSYS_UNIX, (entry.mode | (entry.mode & 0170000 ? 0 : 0100000)) << 16);
    // libzip reads the bytes at close; they stay alive until then.
    static std::vector<std::unique_ptr<std::string>> keep;
    keep.emplace_back(copy);
  }
  // The archive is written into the buffer only here, so its size and bytes cannot be read any
  // earlier.
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close");
  zip_source_open(buffer);
  zip_source_seek(buffer, 0, SEEK_END);
  const auto size = zip_source_tell(buffer);
  zip_source_seek(buffer, 0, SEEK_SET);
  std::string out(static_cast<std::size_t>(size), '\0');
  zip_source_read(buffer, out.data(), out.size());
  zip_source_close(buffer);
  zip_source_free(buffer);
  return out;
}

// The handlers run on the server's threads while the test calls in from its own. The certificates,
// server and port are set before the listener starts; everything after the mutex is read and
// written under it.
struct UpdateHost::Impl {
  EVP_PKEY* ca_key = nullptr;
  X509* ca = nullptr;
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::unique_ptr<httplib::SSLServer> server;
  int port = 0;
  std::thread thread;

  mutable std::mutex mutex;
  std::condition_variable stopping_cv;
  bool stopping = false;
  std::deque<CheckReply> checks;
  // Shared ownership lets a download that is under way finish with its old bytes when put_package
  // replaces the package.
  std::map<std::string, std::shared_ptr<const std::string>> packages;
  std::map<std::string, std::deque<PackageReply>> package_scripts;
  std::vector<UpdateRequest> requests;

  void record(const httplib::Request& req) {
    UpdateRequest r;
    r.path = req.target;
    for (const auto& [name, value] : req.headers) {
      std::string lower = name;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // When a header is repeated, the last value wins.
      r.headers[lower] = value;
    }
    std::lock_guard lock(mutex);
    requests.push_back(std::move(r));
  }

  void answer_check(const httplib::Request& req, httplib::Response& res) {
    // Recorded before any delay, so a test can see the request while its reply is still held back.
    record(req);
    CheckReply reply;
    {
      std::unique_lock lock(mutex);
      if (!checks.empty()) {
        reply = checks.front();
        checks.pop_front();
      }
      // Waiting releases the mutex, so other requests and test calls go on meanwhile. The
      // destructor sets stopping and ends the wait early.
      if (reply.delay.count() > 0) stopping_cv.wait_for(lock, reply.delay, [this] { return stopping; });
    }
    res.status = reply.status;
    if (!reply.body.empty()) res.set_content(reply.body, "application/json");
  }

  // An unknown name gets 404 and uses up no scripted reply. The script and the bytes are picked
  // under the lock, but the body is sent after it is released.
  void answer_package(const httplib::Request& req, httplib::Response& res) {
    record(req);
    const std::string name = req.matches[1];
    std::shared_ptr<const std::string> bytes;
    PackageReply reply;
    {
      std::lock_guard lock(mutex);
      const auto found = packages.find(name);
      if (found == packages.end()) {
        res.status = 404;
        return;
      }
      bytes = found->second;
      auto& script = package_scripts[name];
      if (!script.empty()) {
        reply = script.front();
        script.pop_front();
      }
    }
    switch (reply.kind) {
      case PackageReply::Kind::Status:
        res.status = reply.status;
        return;
      case PackageReply::Kind::Chunked:
        res.set_chunked_content_provider("application/octet-stream", [bytes](std::size_t offset, httplib::DataSink& sink) {
          // Called again with a growing offset until done() ends the body: 100000 bytes go out as
          // 65536 and then 34464.
          if (offset >= bytes->size()) {
            sink.done();
            return true;
          }
          sink.write(bytes->data() + offset, std::min(kChunk, bytes->size() - offset));
          return true;
        });
        return;
      case PackageReply::Kind::Length:
      case PackageReply::Kind::CutAfter:
      case PackageReply::Kind::Overstated: {
        // The cut is where sending stops, the announced size is what Content-Length claims. For a
        // package of 5000 bytes, CutAfter 1000 announces 5000 and sends 1000, while Overstated
        // 9000 announces 9000 and sends 5000. A cut must not exceed the package size, as it bounds
        // the reads below.
        const std::size_t cut = reply.kind == PackageReply::Kind::CutAfter ? reply.bytes : bytes->size();
        const std::size_t announced = reply.kind == PackageReply::Kind::Overstated ? reply.bytes : bytes->size();
        res.set_content_provider(announced, "application/octet-stream",
                                 [bytes, cut](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                   if (offset >= cut) return false;  // closes the connection mid-body
                                   sink.write(bytes->data() + offset, std::min({length, kChunk, cut - offset}));
                                   return true;
                                 });
        return;
      }
    }
  }
};

UpdateHost::UpdateHost() : impl_(std::make_unique<Impl>()) {
  auto& i = *impl_;
  i.ca_key = new_key();
  i.ca = new_cert(i.ca_key, "Brolvek test authority", nullptr, nullptr, 1);
  i.key = new_key();
  i.cert = new_cert(i.key, "127.0.0.1", i.ca, i.ca_key, 2);
  std::string pattern = (std::filesystem::temp_directory_path() / "brolvek-test-ca-XXXXXX").string();
  // mkstemp fills in the X characters in place, so the string holds the real path afterwards.
  // fdopen then takes over the descriptor, and fclose closes both.
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) throw std::runtime_error("mkstemp");
  FILE* file = ::fdopen(fd, "w");
  PEM_write_X509(file, i.ca);
  std::fclose(file);
  ca_file_ = pattern;

  i.server = std::make_unique<httplib::SSLServer>(i.cert, i.key);
  // The handlers keep a reference to Impl, which stays at one address behind its unique_ptr and
  // outlives the listener thread.
  i.server->Get(R"(/updates/.*)", [&i](const httplib::Request& req, httplib::Response& res) { i.answer_check(req, res); });
  i.server->Get(R"(/packages/([^/]+))", [&i](const httplib::Request& req, httplib::Response& res) { i.answer_package(req, res); });
  // Bound before the thread starts, so the port is known and base_url() is valid once the
  // constructor returns.
  i.port = i.server->bind_to_any_port("127.0.0.1");
  if (i.port <= 0) throw std::runtime_error("update host: no port");
  i.thread = std::thread([&i] { i.server->listen_after_bind(); });
  // A stop before the accept loop runs would be lost: wait for the loop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!i.server->is_running()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("update host: the server did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// The flag has to be set before the server stops: a handler sleeping in answer_check would
// otherwise hold up the join for its whole delay. The certificates and keys are freed only after
// the thread and the server are gone.
UpdateHost::~UpdateHost() {
  auto& i = *impl_;
  {
    std::lock_guard lock(i.mutex);
    i.stopping = true;
  }
  i.stopping_cv.notify_all();
  i.server->stop();
  if (i.thread.joinable()) i.thread.join();
  i.server.reset();
  X509_free(i.cert);
  X509_free(i.ca);
  EVP_PKEY_free(i.key);
  EVP_PKEY_free(i.ca_key);
  std::error_code ignored;
  // Taking an error code keeps a file that cannot be removed from throwing out of the destructor.
  std::filesystem::remove(ca_file_, ignored);
}

std::string UpdateHost::base_url() const { return fmt::format("https://127.0.0.1:{}", impl_->port); }

// Replaces whatever is left of an earlier script instead of adding to it.
void UpdateHost::script_checks(std::vector<CheckReply> replies) {
  std::lock_guard lock(impl_->mutex);
  impl_->checks.assign(replies.begin(), replies.end());
}

// Putting a name again swaps both its bytes and its remaining replies.
void UpdateHost::put_package(const std::string& name, std::string bytes, std::vector<PackageReply> replies) {
  std::lock_guard lock(impl_->mutex);
  impl_->packages[name] = std::make_shared<const std::string>(std::move(bytes));
  impl_->package_scripts[name].assign(replies.begin(), replies.end());
}

// The signature is passed through unchecked, so a test can offer one that does not match the
// package.
std::string UpdateHost::release(const std::string& version, const std::string& name, const std::string& signature) const {
  nlohmann::ordered_json release;
  release["version"] = version;
  release["notes"] = "Faster renders.";
  release["pub_date"] = "2026-12-01T10:00:00Z";
  release["url"] = base_url() + "/packages/" + name;
  release["signature"] = signature;
  return release.dump();
}

// Returns a copy made under the lock, which later requests do not change.
std::vector<UpdateRequest> UpdateHost::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

}  // namespace test_servers
