/*
 * Gets the asset host's manifest, turns it into entries and reads the stored copy back between
 * runs. refresh drives a run: fetch makes one request, read_body collects the answer under a size
 * limit, and the text is parsed before it is written below the root. kept_entries later puts that
 * saved file through the same parser, and known_entries joins the result to the pinned entries.
 * The saved file is what links the two sides.
 */
#include "clients/assets/hosted.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "clients/http.hpp"
#include "config/artifacts.hpp"
#include "error/recent.hpp"
#include "error/try.hpp"

namespace clients::assets::hosted {

namespace {

error::AppError failed(std::string_view label, std::string_view why) {
  return error::asset_download(fmt::format("{}: {}", label, why));
}

// The body, refused past kMaxManifestBytes.
error::Result<std::string> read_body(std::string_view label, http::Response& response, const http::StopTest& stop) {
  std::string body, chunk;
  for (;;) {
    // Only Data leaves the switch and reaches the append. Every other outcome returns, so a body
    // that stalled or was cut off is never handed on as a shorter manifest.
    switch (response.next_chunk(stop, chunk)) {
      case http::Chunk::Data: break;
      case http::Chunk::End: return body;
      case http::Chunk::Stopped: return error::fail(error::asset_download("cancelled"));
      case http::Chunk::Stalled: return error::fail(failed(label, "the connection stalled"));
      case http::Chunk::Cut:
        return error::fail(failed(label, fmt::format("the connection closed after {} bytes", body.size())));
      case http::Chunk::Error: return error::fail(failed(label, response.failure_text()));
    }
    body += chunk;
    // Checked after each chunk, so the body held here never passes the limit by more than one
    // chunk. A body of exactly 4,194,304 bytes still passes.
    if (body.size() > kMaxManifestBytes)
      return error::fail(failed(label, fmt::format("the answer is larger than {} bytes", kMaxManifestBytes)));
  }
}

}  // namespace

error::Result<std::string> fetch(std::string_view base_url, const config::assets::HostedFiles& hosted,
                                 const StopFn& is_stopped, const download::Settings& settings) {
  const std::string& label = hosted.manifest;
  std::string url = fmt::format("{}/{}", base_url, hosted.manifest);
  // Its digests are trusted: no one on the way may rewrite them.
  if (!http::may_carry_secret(url))
    return error::fail(failed(label, "the asset host must be an https address"));
  http::Agent agent({settings.connect_timeout, settings.read_timeout, std::nullopt});
  http::Request request;
  request.url = std::move(url);
  // An empty is_stopped counts as "go on", since calling an empty std::function throws. The same
  // test serves the request and the body.
  const http::StopTest stop = [&] { return is_stopped && is_stopped(); };
  auto response = http::send(agent, std::move(request), stop);
  if (!response) {
    if (response.error().stopped) return error::fail(error::asset_download("cancelled"));
    return error::fail(failed(label, "transport failure: " + response.error().text));
  }
  long status = response->status();
  // Every status from 400 up ends the fetch; the two texts only tell a busy or failing server
  // (429, 503) from a refusal (404).
  if (status == 429 || status >= 500) return error::fail(failed(label, fmt::format("the server answered {}", status)));
  if (status >= 400) return error::fail(failed(label, fmt::format("the server refused the download ({})", status)));
  return read_body(label, *response, stop);
}

error::Result<std::vector<ManifestEntry>> refresh(const fs::path& root, std::string_view base_url,
                                                  const config::assets::HostedFiles& hosted, const StopFn& is_stopped,
                                                  const download::Settings& settings) {
  BROLVEK_TRY(text, fetch(base_url, hosted, is_stopped, settings));
  auto entries = config::assets::hosted_entries(*text, hosted);
  if (!entries) return error::fail(error::asset_integrity(fmt::format("{}: {}", hosted.manifest, entries.error().text)));
  // Written only after the parse succeeded, so an unreadable answer does not replace the copy kept
  // earlier. A failed write fails the refresh even though the entries were read.
  BROLVEK_TRY_VOID(config::artifacts::write_bytes(root / kKeptFile, *text));
  return entries;
}

std::vector<ManifestEntry> kept_entries(const fs::path& root, const config::assets::HostedFiles& hosted) {
  if (hosted.paths.empty()) return {};
  auto text = config::artifacts::read_bytes(root / kKeptFile);
  // A failed read and a read without a value both give no entries silently; only text that was
  // read but does not parse is logged.
  if (!text || !*text) return {};
  auto entries = config::assets::hosted_entries(**text, hosted);
  if (!entries) {
    error::recent::log("the kept " + std::string(kKeptFile) + " cannot be read (" + entries.error().text +
                       "); the next download fetches it again");
    return {};
  }
  return std::move(*entries);
}

std::vector<ManifestEntry> known_entries(const fs::path& root) {
  return config::assets::with_hosted(config::assets::manifest_entries(),
                                     kept_entries(root, config::assets::hosted_files()));
}

}  // namespace clients::assets::hosted
