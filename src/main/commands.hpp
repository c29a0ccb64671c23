#pragma once
// The application's command table: every command, registered with its arm.
#include <string>

#include "app/dispatcher.hpp"
#include "json/record.hpp"

namespace start::commands {

void register_all(app::Registry& registry);

// What the About section shows of this build.
struct AboutInfo {
  std::string version;
  std::string platform;
  bool debug_build = false;
};
constexpr auto describe_json(const AboutInfo*) {
  using namespace json::record;
  return record<AboutInfo>("AboutInfo", field("version", &AboutInfo::version), field("platform", &AboutInfo::platform),
                           field("debug_build", &AboutInfo::debug_build));
}
AboutInfo about_info();

}  // namespace start::commands
