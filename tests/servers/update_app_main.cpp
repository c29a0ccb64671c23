// The application as the update tests start it: the update service's
// authority and signing key, made by the test, come from the environment.
#include <csignal>
#include <cstdlib>

#include "commands/update.hpp"
#include "main/builder.hpp"
#include "platform/shell/restart.hpp"

int main(int argc, char** argv) {
  platform::shell::remember_arguments(argc, argv);
  auto service = commands::update::product_service();
  if (const char* ca = std::getenv("BROLVEK_TEST_UPDATE_CA")) service.trusted_ca = ca;
  if (const char* key = std::getenv("BROLVEK_TEST_UPDATE_KEY")) service.public_key = key;
  // Killed outright just before the swap's step N, as by a power cut.
  if (const char* stop = std::getenv("BROLVEK_TEST_UPDATE_KILL_AT")) {
    service.mover = [stop = std::atoi(stop), calls = 0](platform::updater::MoveKind kind, const std::filesystem::path& from,
                                                        const std::filesystem::path& to) mutable {
      if (++calls == stop) ::raise(SIGKILL);
      return platform::updater::move_path(kind, from, to);
    };
  }
  commands::update::replace_service_for_tests(service);
  return start::run(argc, argv);
}
