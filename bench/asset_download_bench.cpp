// Asset download throughput from a loopback host: our downloader (streaming,
// writing the part file, SHA-256 and the final rename) against curl writing
// the same file. Run: build/bench/asset_download_bench
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "clients/assets/download.hpp"
#include "clients/ffmpeg_tool.hpp"
#include "config/sha256.hpp"
#include "servers/asset_host.hpp"

namespace {

namespace fs = std::filesystem;
// 256u << 20 is 268,435,456 bytes. The same constant sizes the body, is handed to the downloader
// with the hash, and scales the throughput, so the three stay in step.
constexpr std::size_t kFileBytes = 256u << 20;

struct Fixture {
  test_servers::AssetHost host;
  std::string sha;
  fs::path dir = fs::temp_directory_path() / "brolvek-download-bench";
  Fixture() {
    std::string body(kFileBytes, '\0');
    // Fills the body with a repeatable, varied pattern instead of zeros: byte 0 is 0, and byte 1
    // is 2654435761 >> 13 = 324027, whose low eight bits are 187.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 2654435761u) >> 13);
    config::sha256::Hasher hasher;
    hasher.update(body.data(), body.size());
    sha = hasher.hex();
    // The move gives the body away, so the hash has to be taken before this.
    host.put("/common/footage/big.mp4", std::move(body));
    fs::create_directories(dir);
  }
  ~Fixture() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  std::string url() const { return host.base_url() + "/common/footage/big.mp4"; }
};

Fixture& fixture() {
  // Built on the first call and shared by both benchmarks, so the body is generated and hashed
  // once, outside the timed loops.
  static Fixture f;
  return f;
}

void BM_BrolvekDownload(benchmark::State& state) {
  auto& f = fixture();
  auto destination = f.dir / "ours.mp4";
  for (auto _ : state) {
    fs::remove(destination);
    clients::assets::download::ProgressContext context;
    auto got = clients::assets::download::download([&]() -> error::Result<std::string> { return f.url(); },
                                                   destination, kFileBytes, f.sha, nullptr, context);
    if (!got) state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

void BM_CurlDownload(benchmark::State& state) {
  auto& f = fixture();
  auto destination = f.dir / "curl.mp4";
  for (auto _ : state) {
    fs::remove(destination);
    // With -f, curl exits non-zero on an HTTP error instead of saving the error page as a result.
    // The timing includes starting the process.
    auto run = clients::ffmpeg::run_captured("/usr/bin/curl", {"-s", "-f", "-o", destination.string(), f.url()}, 120'000);
    if (!run || !run->success()) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

}  // namespace

// Wall time is needed because curl's work happens in a child process, which this thread's CPU time
// leaves out.
BENCHMARK(BM_BrolvekDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_CurlDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
