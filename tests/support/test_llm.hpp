#pragma once
// The tiny random language model of the tests that run the real llama-server:
// scripts/make_test_llm.py writes it once per build (keyed by the script's
// content) below the build tree, from the llama.cpp source that the server
// was built from (BROLVEK_LLAMA_SERVER_DIR, see cmake/llama_server.cmake).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "support/test_models.hpp"

namespace test_llm {

namespace fs = std::filesystem;

inline fs::path llama_dir() { return BROLVEK_LLAMA_SERVER_DIR; }

// Servers this process starts (itself or through the application) decode the
// tiny model on one thread: it gains nothing from more, and on a busy machine
// the waits of many threads for one another slow every token a thousandfold.
inline void one_server_thread() { ::setenv("LLAMA_ARG_THREADS", "1", 1); }

// The model file; throws when the script fails.
inline fs::path random_model() {
  const fs::path script = fs::path(BROLVEK_SOURCE_DIR) / "scripts" / "make_test_llm.py";
  const auto key = std::hash<std::string>{}(test_models::read_text(script));
  const fs::path dir = fs::path(BROLVEK_BINARY_DIR) / "test-llm" / std::to_string(key);
  const fs::path model = dir / "random.gguf";
  if (fs::exists(model)) return model;
  // Written beside the cache and moved into place whole, so parallel tests
  // never load a half-written file.
  fs::create_directories(dir);
  const fs::path scratch = dir / ("tmp-" + std::to_string(::getpid()) + ".gguf");
  const fs::path log = dir / ("tmp-" + std::to_string(::getpid()) + ".log");
  const std::string command = test_models::python() + " '" + script.string() + "' '" + (llama_dir() / "src").string() +
                              "' '" + scratch.string() + "' > '" + log.string() + "' 2>&1";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("make_test_llm.py failed: " + test_models::read_text(log));
  fs::rename(scratch, model);
  fs::remove(log);
  return model;
}

}  // namespace test_llm
