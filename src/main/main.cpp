// Brolvek: starts the loopback server that carries the interface and serves
// until interrupted.
#include <csignal>
#include <cstdio>

#include "platform/shell/server.hpp"

int main() {
  // Block the stop signals in every thread; the main thread waits for them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto server = platform::shell::start();
  if (!server) {
    std::fprintf(stderr, "startup: no free loopback port from %u\n", platform::shell::kDefaultPort);
    return 1;
  }
  std::printf("Brolvek %s is serving at %s\n", BROLVEK_VERSION, platform::shell::base_url(*server).c_str());
  std::fflush(stdout);

  int received = 0;
  sigwait(&signals, &received);
  std::fprintf(stderr, "shutdown: signal %d\n", received);
  server.reset();
  return 0;
}
