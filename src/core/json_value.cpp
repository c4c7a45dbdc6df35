/*
 * Keeps the members of an object in a vector, which fixes their order, and adds a hash index from
 * key to vector position once there are more than kIndexFrom of them. Lookup, insert and erase all
 * go through index_of, which uses the index if there is one and scans the vector if not, so the
 * two must change together. Value's accessors read the variant and give an empty result for
 * another kind. sort_keys takes a tree of values apart and rebuilds its objects in key order.
 */
#include "core/json_value.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace brivel::json {

namespace {
// With 16 members a lookup still scans; inserting the 17th builds the index.
constexpr std::size_t kIndexFrom = 16;
}

Object::Object() = default;
// A unique_ptr cannot be copied, so the copy builds its own index, and only if the source had one.
Object::Object(const Object& other) : members_(other.members_) {
  if (other.index_) rebuild_index();
}
Object::Object(Object&&) noexcept = default;
Object& Object::operator=(const Object& other) {
  if (this != &other) {
    members_ = other.members_;
    // The old index describes the members just replaced. If other has none, this object goes back
    // to scanning.
    index_.reset();
    if (other.index_) rebuild_index();
  }
  return *this;
}
Object& Object::operator=(Object&&) noexcept = default;
Object::~Object() = default;

std::vector<Member>::const_iterator Object::begin() const { return members_.begin(); }
std::vector<Member>::const_iterator Object::end() const { return members_.end(); }
// Values may be changed through these iterators, but a changed key would no longer match its entry
// in index_.
std::vector<Member>::iterator Object::begin() { return members_.begin(); }
std::vector<Member>::iterator Object::end() { return members_.end(); }

std::size_t Object::size() const { return members_.size(); }
bool Object::empty() const { return members_.empty(); }

// The index takes no part: an object that grew to 17 members and lost one still has it, and can
// equal one that never did.
bool Object::operator==(const Object& other) const { return members_ == other.members_; }

std::ptrdiff_t Object::index_of(std::string_view key) const {
  if (index_) {
    auto it = index_->find(std::string(key));
    return it == index_->end() ? -1 : static_cast<std::ptrdiff_t>(it->second);
  }
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (members_[i].key == key) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

void Object::rebuild_index() {
  index_ = std::make_unique<std::unordered_map<std::string, std::size_t>>();
  for (std::size_t i = 0; i < members_.size(); ++i) index_->emplace(members_[i].key, i);
}

void Object::insert(std::string key, Value value) {
  if (std::ptrdiff_t i = index_of(key); i >= 0) {
    members_[static_cast<std::size_t>(i)].value = std::move(value);
    return;
  }
  // Must come before push_back: size() is still the position the new member will take, and key has
  // not been moved from yet.
  if (index_) index_->emplace(key, members_.size());
  members_.push_back(Member{std::move(key), std::move(value)});
  if (!index_ && members_.size() > kIndexFrom) rebuild_index();
}

const Value* Object::find(std::string_view key) const {
  std::ptrdiff_t i = index_of(key);
  return i < 0 ? nullptr : &members_[static_cast<std::size_t>(i)].value;
}

Value* Object::find(std::string_view key) {
  std::ptrdiff_t i = index_of(key);
  return i < 0 ? nullptr : &members_[static_cast<std::size_t>(i)].value;
}

bool Object::erase(std::string_view key) {
  std::ptrdiff_t i = index_of(key);
  if (i < 0) return false;
  members_.erase(members_.begin() + i);
  // Members behind the erased one have moved down by one, so their stored positions are stale. The
  // index stays even if 16 or fewer members remain.
  if (index_) rebuild_index();
  return true;
}

std::optional<bool> Value::as_bool() const {
  if (const bool* b = std::get_if<bool>(&data_)) return *b;
  return std::nullopt;
}

std::optional<std::uint64_t> Value::as_u64() const {
  if (const auto* u = std::get_if<std::uint64_t>(&data_)) return *u;
  return std::nullopt;  // a Signed value is always negative
}

std::optional<std::int64_t> Value::as_i64() const {
  if (const auto* i = std::get_if<std::int64_t>(&data_)) return *i;
  if (const auto* u = std::get_if<std::uint64_t>(&data_)) {
    // 9223372036854775807 still fits; one more gives nullopt instead of wrapping to a negative
    // number.
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(*u);
    }
  }
  return std::nullopt;
}

std::optional<double> Value::as_double() const {
  if (const auto* d = std::get_if<double>(&data_)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&data_)) return static_cast<double>(*i);
  // Integers above 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
  if (const auto* u = std::get_if<std::uint64_t>(&data_)) return static_cast<double>(*u);
  return std::nullopt;
}

const Value* Value::find(std::string_view key) const {
  const Object* o = as_object();
  return o ? o->find(key) : nullptr;
}

Value sort_keys(Value value) {
  if (Array* array = value.as_array()) {
    for (Value& element : *array) element = sort_keys(std::move(element));
    return value;
  }
  Object* object = value.as_object();
  if (object == nullptr) return value;
  std::vector<Member> members;
  members.reserve(object->size());
  for (Member& member : *object) members.push_back({member.key, sort_keys(std::move(member.value))});
  // std::string compares as unsigned bytes.
  std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
  // Insertion order is the stored order, so inserting the sorted members one by one is what fixes
  // the result.
  Object sorted;
  for (Member& member : members) sorted.insert(std::move(member.key), std::move(member.value));
  return sorted;
}

}  // namespace brivel::json
