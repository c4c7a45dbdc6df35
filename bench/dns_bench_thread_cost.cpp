// What one detached thread with the DNS guard's 192 KiB stack costs to start and finish here, at up to
// 32 alive at once: what the guard once paid per forwarded query, and now pays per new pooled worker.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>

#include "domain_routing/dns_guard/dns_guard.h"

namespace {

std::atomic<int> alive{0};

void* finish(void*) {
  alive.fetch_sub(1);
  return nullptr;
}

}  // namespace

int main() {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, brivel::dns_guard::kWorkerStackSize);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  constexpr int kThreads = 20000;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kThreads; ++i) {
    while (alive.load() >= 32) {
    }
    alive.fetch_add(1);
    pthread_t thread;
    if (pthread_create(&thread, &attributes, finish, nullptr) != 0) alive.fetch_sub(1);
  }
  while (alive.load() > 0) {
  }
  const double micros = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  std::printf("  detached thread start and finish: %.1f us each (%d threads)\n", micros / kThreads, kThreads);
}
