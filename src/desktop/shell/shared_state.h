#pragma once
// SharedState: the application's shared state, one value per type, reached by type.
// Values are registered on the main thread while the application is built; the built shell only reads
// the table, so any thread may call get() afterwards. Each value guards itself (usually a mutex or a
// Poisonable); the table gives no locking of its own.
#include <memory>
#include <typeindex>
#include <unordered_map>
#include <utility>

namespace brivel::desktop {

class SharedState {
 public:
  // Registers `value` as the one value of type T, replacing an earlier one. Build time only.
  template <class T>
  void manage(std::shared_ptr<T> value) {
    values_[std::type_index(typeid(T))] = std::move(value);
  }
  // The value of type T, or nullptr when none was registered.
  template <class T>
  std::shared_ptr<T> get() const {
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace brivel::desktop
