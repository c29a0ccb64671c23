#pragma once
// One test assets tree per process for the calibration trials: the generated
// face-detector and active-speaker models, a local model file, and
// bin/llama-server running the test language-model server with a script and
// a record file beside it. The artifacts root is this process's too.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/assets.hpp"
#include "servers/llm_server.hpp"
#include "support/job_run.hpp"
#include "support/test_models.hpp"
#include "support/temp_dir.hpp"

namespace calibrate_test {

namespace fs = std::filesystem;

struct Assets {
  fs::path root;
  fs::path script;
  fs::path record;

  static Assets& get() {
    static Assets assets = [] {
      Assets a;
      a.root = test_support::process_temp_dir("brolvek-calibrate-assets");
      fs::create_directories(a.root / "bin");
      fs::create_directories(a.root / "models");
      for (const char* model : {"face_detection_yunet_2023mar_dynamic.onnx", "lr_asd.onnx"})
        fs::copy_file(test_models::models_dir() / model, a.root / "models" / model,
                      fs::copy_options::overwrite_existing);
      std::ofstream(a.root / "models" / "Qwen3.5-9B-UD-Q4_K_XL.gguf") << "GGUF";
      a.script = a.root / "script.json";
      a.record = a.root / "record.jsonl";
      const auto wrapper = a.root / "bin" / "llama-server";
      std::ofstream(wrapper) << "#!/bin/sh\nexec '" << test_servers::program_path() << "' --script '"
                             << a.script.string() << "' --record '" << a.record.string() << "' -- \"$@\"\n";
      fs::permissions(wrapper, fs::perms::owner_all);
      config::assets::set_root(a.root);
      test_support::artifacts_root();
      a.script_with({{"replies", {{{"chat", R"({"summary":"ok"})"}}}}});
      return a;
    }();
    return assets;
  }

  // A fresh script and an empty record for the next server start.
  void script_with(const nlohmann::json& script) const {
    std::ofstream(this->script) << script.dump();
    std::error_code ignored;
    fs::remove(record, ignored);
  }

  // The command lines the server was started with, in order.
  std::vector<std::vector<std::string>> starts() const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) {
      auto parsed = nlohmann::json::parse(line, nullptr, false);
      if (parsed.contains("argv")) out.push_back(parsed["argv"].get<std::vector<std::string>>());
    }
    return out;
  }

  fs::path model(const std::string& file) const { return root / "models" / file; }
};

// Moves a file aside for the life of the object.
struct Hidden {
  fs::path path;
  explicit Hidden(fs::path p) : path(std::move(p)) { fs::rename(path, path.string() + ".away"); }
  ~Hidden() { fs::rename(path.string() + ".away", path); }
};

}  // namespace calibrate_test
