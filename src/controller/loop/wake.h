#pragma once
// What a controller pass leaves for the run loop: no wake-up, a monotonic instant at which the
// timer must post Tick, or the request to exit the application.
#include <chrono>
#include <variant>

namespace brivel::desktop::runtime {

struct ExitRequest {
  bool operator==(const ExitRequest&) const = default;
};
using Wake = std::variant<std::monostate, std::chrono::steady_clock::time_point, ExitRequest>;

}  // namespace brivel::desktop::runtime
