// The DNS guard on its own ports with forwarding on, for the benchmark script. Stops on SIGINT or
// SIGTERM. Only ever run inside a private network namespace (the script sees to it).
#include <csignal>
#include <cstdio>

#include "domain_routing/dns_guard/dns_guard.h"

int main() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the guard's threads inherit the mask

  auto guard = brivel::dns_guard::start_dns_guard();
  if (!guard) {
    std::fprintf(stderr, "cannot start the DNS guard: %s\n", guard.error().chain().c_str());
    return 1;
  }
  (*guard)->set_forwarding(true);
  std::printf("DNS guard on 127.0.0.1:%u\n", (*guard)->port());
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
