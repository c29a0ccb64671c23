#pragma once
// The llama-server this program carries: llama.cpp's server (MIT) with its
// libraries, built from source with the program, installed into the assets
// tree on first use:
//
//   root / "bin" / "llama-server"        the server; it finds its libraries
//   root / "llama-libs" / ...            through $ORIGIN, and ggml loads the CPU
//                                        variant that fits the processor from
//                                        its working directory (llama-libs)
//   root / "llama-libs" / ".release"     which release wrote them
//
// A server the user put in "bin" by hand (no release file) is left alone, and
// so is one on the PATH while "bin" has none: the user chose it. An install of
// another release is replaced whole, so no library of the old one stays
// beside the new server.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "error/error.hpp"

namespace clients::llama::builtin {

struct File {
  std::string_view path;  // relative to the assets root
  std::span<const std::uint8_t> bytes;
  bool executable = false;
};

struct Server {
  std::string_view release;
  std::span<const File> files;
};

// The carried server, or none in a program built without it.
const Server* carried();

inline constexpr std::string_view kReleaseFile = "llama-libs/.release";

enum class Installed { Current, Written, UserServer, NotCarried };

// Makes root / "bin" / "llama-server" the carried server unless the user's own
// is in "bin" or on the PATH (`path_list`, ":"-separated): writes what is
// missing or differs in size, or everything for another release. Safe to call
// from several threads; a failure to write is an Io error.
error::Result<Installed> install(const std::filesystem::path& root, std::string_view path_list);

// install() on the assets root and the process's PATH, as a Llama error that
// names the folder ("could not install llama-server into {dir}: {cause}").
error::Result<Installed> install_for_start();

}  // namespace clients::llama::builtin
