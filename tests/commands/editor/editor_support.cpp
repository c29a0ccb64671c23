/*
 * Gives the editor tests one media folder per process, clips generated into it, and shell scripts
 * ready to run when write_script returns.
 */
#include "editor_support.hpp"

#include <unistd.h>

#include <fstream>

#include "support/media_fixture.hpp"
#include "support/temp_dir.hpp"

namespace editor_test {

const std::filesystem::path& media_dir() {
  static const std::filesystem::path dir = test_support::process_temp_dir("brolvek-editor-media");
  return dir;
}

std::filesystem::path media(const std::string& name, const std::vector<std::string>& args) {
  return test_support::make_media(media_dir(), name, args);
}

void write_script(const std::filesystem::path& path, const std::string& body) {
  std::filesystem::create_directories(path.parent_path());
  {
    // The block closes the stream, so the script is complete before it is made executable.
    std::ofstream out(path, std::ios::trunc);
    out << "#!/bin/sh\n" << body;
  }
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

}  // namespace editor_test
