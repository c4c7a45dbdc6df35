#pragma once
// The DNS guard's worker threads for TCP connections: started on demand with 192 KiB stacks, parked
// between tasks and gone after an idle spell, so a burst pays for thread starts once and a quiet daemon
// holds none. Internal to the DNS guard library.
//
// Only the guard thread submits. A task owns all it uses (its connection, its slot in the TCP count)
// and is gone before its worker parks, so a parked thread keeps nothing of the guard's. The pool is
// shared by the guard thread and its workers and goes with the last of them.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "domain_routing/dns_guard/dns_guard.h"
#include "domain_routing/dns_guard/dns_guard_workers.h"

namespace brivel::dns_guard {

class WorkerPool : public std::enable_shared_from_this<WorkerPool> {
 public:
  static std::shared_ptr<WorkerPool> create(std::chrono::milliseconds idle_limit);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Hands the task to the most recently parked worker, or to a new thread while fewer than 16 run,
  // else to the first of them to finish. False when no thread can be started: the task is then gone,
  // its slot given back.
  bool submit(WorkerTask task);
  // Parked workers end at once, busy ones after their task. Nothing is submitted after this.
  void close();

 private:
  struct Seat {
    std::condition_variable wake;
    std::optional<WorkerTask> task;  // handed over by submit, taken by the seat's thread
    bool occupied = false;           // a thread sits here, busy or parked
  };
  struct Start;

  explicit WorkerPool(std::chrono::milliseconds idle_limit) : idle_limit_(idle_limit) {}
  static void* thread_main(void* start);
  bool start_thread(std::size_t seat);
  void serve(std::size_t seat);

  const std::chrono::milliseconds idle_limit_;
  std::mutex mutex_;
  std::array<Seat, kMaxTcpInFlight> seats_;
  std::vector<std::size_t> parked_;  // seats whose thread waits, the most recently parked last
  // Tasks that found every thread busy. Rare and short: the guard counts at most 16 tasks out, so with
  // 16 threads busy one of them is past its task's count and about to look here.
  std::deque<WorkerTask> waiting_;
  bool closing_ = false;
};

}  // namespace brivel::dns_guard
