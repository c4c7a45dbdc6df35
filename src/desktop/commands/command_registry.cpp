/*
 * Builds the dispatcher from the core commands and then each feature's, in the order given, so a
 * core name wins over a feature's and an earlier feature's name over a later one's.
 */
#include "desktop/commands/command_registry.h"

namespace brivel::desktop {

namespace {
// Records the names a feature could not add, and lets the others through.
class RecordingTable {
 public:
  explicit RecordingTable(CommandTable& table) : table_(table) {}
  void add_from(const CommandRegistration& registration, std::vector<std::string>& refused) {
    // The feature fills a table of its own first, so its names can be compared with those already
    // taken before an entry is copied over.
    CommandTable staged;
    registration(staged);
    for (const std::string& name : staged.names()) {
      if (table_.find(name)) {
        refused.push_back(name);
        continue;
      }
      table_.add(*staged.find(name));
    }
  }

 private:
  CommandTable& table_;
};
}  // namespace

CommandList make_dispatcher(CorePorts core, const std::vector<CommandRegistration>& features,
                            std::shared_ptr<TaskRunner> tasks) {
  CommandTable table;
  add_core_commands(table, std::move(core));
  std::vector<std::string> refused;
  RecordingTable recording(table);
  for (const CommandRegistration& feature : features) {
    if (feature) recording.add_from(feature, refused);
  }
  return {std::make_shared<Dispatcher>(std::move(table), std::move(tasks)), std::move(refused)};
}

}  // namespace brivel::desktop
