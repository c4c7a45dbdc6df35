#pragma once
// FakeNotifier: records what the code above the notifier asks of it; the test answers through
// the handler it gave, as the service would. Single-threaded.
#include <string>
#include <vector>

#include "notifications/notifier.h"

namespace brivel::notifications {

class FakeNotifier final : public Notifier {
 public:
  struct Posted {
    settings::OperationReport report;
    std::string identifier;
    bool operator==(const Posted&) const = default;
  };

  void request_permission() override { ++permission_requests; }
  void post(const settings::OperationReport& report, std::string_view identifier) override {
    posted.push_back({report, std::string(identifier)});
  }
  void remove(std::string_view identifier) override { removed.emplace_back(identifier); }

  int permission_requests = 0;
  std::vector<Posted> posted;
  std::vector<std::string> removed;
};

}  // namespace brivel::notifications
