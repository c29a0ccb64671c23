#include "editor_support.hpp"

#include <unistd.h>

#include <fstream>

#include "support/media_fixture.hpp"

namespace editor_test {

const std::filesystem::path& media_dir() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "brolvek-editor-media-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    std::filesystem::path made(pattern);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(media_dir(), ignored);
    });
    return made;
  }();
  return dir;
}

std::filesystem::path media(const std::string& name, const std::vector<std::string>& args) {
  return test_support::make_media(media_dir(), name, args);
}

void write_script(const std::filesystem::path& path, const std::string& body) {
  std::filesystem::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::trunc);
    out << "#!/bin/sh\n" << body;
  }
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

}  // namespace editor_test
