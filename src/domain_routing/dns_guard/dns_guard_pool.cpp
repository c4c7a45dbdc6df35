#include "domain_routing/dns_guard/dns_guard_pool.h"

#include <pthread.h>

#include <algorithm>

namespace brivel::dns_guard {
namespace {

// Takes the task by value, so all it holds is gone when this returns.
void run_task(WorkerTask task) {
  try {
    serve_dns_tcp_connection(std::move(task));
  } catch (...) {
    // Out of memory at worst; the job's owners released their shares as it unwound.
  }
}

}  // namespace

// What a new thread is given: its own share of the pool and its seat.
struct WorkerPool::Start {
  std::shared_ptr<WorkerPool> pool;
  std::size_t seat;
};

std::shared_ptr<WorkerPool> WorkerPool::create(std::chrono::milliseconds idle_limit) {
  std::shared_ptr<WorkerPool> pool(new WorkerPool(idle_limit));
  pool->parked_.reserve(kMaxTcpInFlight);  // parking never allocates
  return pool;
}

bool WorkerPool::submit(WorkerTask task) {
  std::unique_lock lock(mutex_);
  // The last one parked: under a light load a few threads stay warm and the rest time out.
  if (!parked_.empty()) {
    Seat& seat = seats_[parked_.back()];
    parked_.pop_back();
    seat.task.emplace(std::move(task));
    lock.unlock();
    // Woken after the unlock, so it does not wake only to wait for the lock. The seat lives as long
    // as the pool; a wake-up that finds no task is waited out.
    seat.wake.notify_one();
    return true;
  }
  const auto free = std::find_if(seats_.begin(), seats_.end(), [](const Seat& seat) { return !seat.occupied; });
  if (free == seats_.end()) {
    waiting_.push_back(std::move(task));
    return true;
  }
  free->occupied = true;
  free->task.emplace(std::move(task));
  const std::size_t seat = static_cast<std::size_t>(free - seats_.begin());
  lock.unlock();
  if (start_thread(seat)) return true;
  lock.lock();
  std::optional<WorkerTask> dropped = std::move(seats_[seat].task);
  seats_[seat].task.reset();
  seats_[seat].occupied = false;
  lock.unlock();
  return false;  // `dropped` gives back the slot and the rest as it goes
}

void WorkerPool::close() {
  const std::lock_guard lock(mutex_);
  closing_ = true;
  for (const std::size_t seat : parked_) seats_[seat].wake.notify_one();
}

bool WorkerPool::start_thread(std::size_t seat) {
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return false;
  ::pthread_attr_setstacksize(&attributes, kWorkerStackSize);
  ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  auto* start = new Start{shared_from_this(), seat};
  pthread_t thread;
  const int started = ::pthread_create(&thread, &attributes, thread_main, start);
  ::pthread_attr_destroy(&attributes);
  if (started != 0) {
    delete start;
    return false;
  }
  return true;
}

void* WorkerPool::thread_main(void* raw) {
  const std::unique_ptr<Start> start(static_cast<Start*>(raw));
  // Named alike whichever thread started it.
  ::pthread_setname_np(::pthread_self(), "brivel-dns");
  start->pool->serve(start->seat);
  return nullptr;
}

void WorkerPool::serve(std::size_t index) {
  Seat& seat = seats_[index];
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!seat.task && !waiting_.empty()) {
      seat.task.emplace(std::move(waiting_.front()));
      waiting_.pop_front();
    }
    if (!seat.task) {
      if (closing_) break;
      parked_.push_back(index);
      seat.wake.wait_for(lock, idle_limit_, [&] { return seat.task.has_value() || closing_; });
      if (!seat.task) {  // idle long enough, or closing; still parked either way
        std::erase(parked_, index);
        break;
      }
    }
    WorkerTask task = std::move(*seat.task);
    seat.task.reset();
    lock.unlock();
    run_task(std::move(task));
    lock.lock();
  }
  seat.occupied = false;
}

}  // namespace brivel::dns_guard
