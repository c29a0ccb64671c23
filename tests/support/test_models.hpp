#pragma once
// Generated test models: runs scripts/make_test_models.py once per build into
// a cache directory below the build tree (keyed by the script's content, so
// an edited script regenerates), and reads the expected-output files that the
// script writes beside each model.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

namespace test_models {

namespace fs = std::filesystem;

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Debian's interpreter carries python3-onnx; another python3 on PATH may not.
inline std::string python() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

inline fs::path script_path(const fs::path& source_dir) { return source_dir / "scripts" / "make_test_models.py"; }

// Directory holding every generated model; throws when the script fails.
inline fs::path models_dir(const fs::path& source_dir, const fs::path& binary_dir) {
  const fs::path script = script_path(source_dir);
  const auto key = std::hash<std::string>{}(read_text(script));
  const fs::path dir = binary_dir / "test-models" / std::to_string(key);
  if (fs::exists(dir / "done")) return dir;
  // Generate beside the cache and move into place, so parallel tests never
  // see a half-written directory.
  const fs::path scratch = binary_dir / "test-models" / ("tmp-" + std::to_string(::getpid()));
  fs::create_directories(scratch);
  const std::string command =
      python() + " '" + script.string() + "' '" + scratch.string() + "' > '" + (scratch / "log").string() + "' 2>&1";
  if (std::system(command.c_str()) != 0)
    throw std::runtime_error("make_test_models.py failed: " + read_text(scratch / "log"));
  std::ofstream(scratch / "done") << "ok\n";
  std::error_code ec;
  fs::rename(scratch, dir, ec);
  if (ec) fs::remove_all(scratch);  // another test process got there first
  return dir;
}

#ifdef BROLVEK_SOURCE_DIR
inline fs::path models_dir() { return models_dir(BROLVEK_SOURCE_DIR, BROLVEK_BINARY_DIR); }
#endif

struct ExpectedTensor {
  std::string type;  // "float32" or "uint8"
  std::vector<std::int64_t> shape;
  std::vector<double> data;
};

struct Expected {
  std::string model;
  std::map<std::string, std::int64_t> overrides;
  std::map<std::string, ExpectedTensor> inputs;
  std::map<std::string, ExpectedTensor> outputs;
};

inline ExpectedTensor read_tensor(const nlohmann::json& j) {
  return {j.at("type").get<std::string>(), j.at("shape").get<std::vector<std::int64_t>>(),
          j.at("data").get<std::vector<double>>()};
}

inline Expected read_expected(const fs::path& model) {
  auto j = nlohmann::json::parse(read_text(model.string() + ".expected.json"));
  Expected e;
  e.model = j.at("model").get<std::string>();
  e.overrides = j.at("overrides").get<std::map<std::string, std::int64_t>>();
  for (auto& [name, t] : j.at("inputs").items()) e.inputs[name] = read_tensor(t);
  for (auto& [name, t] : j.at("outputs").items()) e.outputs[name] = read_tensor(t);
  return e;
}

}  // namespace test_models
