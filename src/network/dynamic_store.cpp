/*
 * Moves property-list values in and out of the system's dynamic store and picks facts out of them.
 * Reads and writes check the key first, then open a session; reads parse the XML they get, and
 * writes serialise before the session is opened. The service search reads its keys one by one
 * through the same read function, while the field reader and the interface classifier work on
 * their arguments alone.
 */
#include "network/dynamic_store.h"

#include <fmt/core.h>

#include "platform/dynamic_store.h"

namespace brivel::network {
namespace {

constexpr std::string_view kSystemConfigurationError = "Ошибка SystemConfiguration";
constexpr std::string_view kStoreUpdateError = "Не удалось обновить DNS в SystemConfiguration";

// A key reaches the system as a C string, so a NUL byte cannot be passed.
Result<void> check_system_string(std::string_view text) {
  // The position is a zero-based byte offset: "State:/Network/" followed by a NUL reports 15.
  if (std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return fail(fmt::format("nul byte found in provided data at position: {}", nul));
  }
  return {};
}

Result<std::unique_ptr<platform::DynamicStore>> open_session() {
  Result<std::unique_ptr<platform::DynamicStore>> store = platform::open_dynamic_store(kStoreClientName);
  // The context is added here, so callers pass an opening error on unchanged.
  if (!store) return fail(std::move(store.error()).context(std::string(kSystemConfigurationError)));
  return store;
}

}  // namespace

Result<std::optional<plist::Value>> copy_store_value(std::string_view key) {
  if (Result<void> checked = check_system_string(key); !checked) return fail(checked.error());
  Result<std::unique_ptr<platform::DynamicStore>> store = open_session();
  if (!store) return fail(store.error());
  Result<std::optional<std::string>> xml = (*store)->copy_value_xml(key);
  if (!xml) return fail(xml.error());
  // A missing key is a success holding an empty optional, which callers must tell apart from a
  // failed read.
  if (!*xml) return std::optional<plist::Value>();
  Result<plist::Value> value = plist::parse(**xml);
  if (!value) return fail(value.error());
  return std::optional<plist::Value>(std::move(*value));
}

Result<void> set_store_value(std::string_view key, const std::optional<plist::Value>& value) {
  if (Result<void> checked = check_system_string(key); !checked) return fail(checked.error());
  std::optional<std::string> xml;
  if (value) {
    // Serialising first means a value that cannot be written fails before the store is touched.
    Result<std::string> written = plist::write_xml(*value);
    if (!written) return fail(written.error());
    xml = std::move(*written);
  }
  Result<std::unique_ptr<platform::DynamicStore>> store = open_session();
  if (!store) return fail(store.error());
  // xml is filled exactly when value is, so an empty xml here means removal was asked for.
  Result<void> changed = xml ? (*store)->set_value_xml(key, *xml) : (*store)->remove_value(key);
  if (!changed) return fail(std::move(changed.error()).context(std::string(kStoreUpdateError)));
  return {};
}

Result<std::vector<std::string>> list_service_ipv4_states() {
  Result<std::unique_ptr<platform::DynamicStore>> store = open_session();
  if (!store) return fail(store.error());
  // [^/]+ matches a single path part and the anchors bind both ends, so a service's DNS key or a
  // deeper key is left out.
  Result<std::vector<std::string>> keys = (*store)->copy_key_list("^State:/Network/Service/[^/]+/IPv4$");
  if (!keys) return fail(std::move(keys.error()).context(std::string(kSystemConfigurationError)));
  return keys;
}

std::vector<std::string> string_array_field(const std::optional<plist::Value>& value, std::string_view field) {
  std::vector<std::string> strings;
  const plist::Value* array = value ? value->find(field) : nullptr;
  if (array == nullptr || array->as_array() == nullptr) return strings;
  for (const plist::Value& element : *array->as_array()) {
    // Elements of other types are dropped, so positions in the result may differ from those in the
    // array.
    if (const std::string* text = element.as_string()) strings.push_back(*text);
  }
  return strings;
}

std::optional<std::string> find_service_by_interface(const std::vector<std::string>& ipv4_state_keys,
                                                     std::string_view interface) {
  for (const std::string& key : ipv4_state_keys) {
    Result<std::optional<plist::Value>> value = copy_store_value(key);
    // A key that cannot be read or has gone since it was listed is skipped and the search goes on,
    // so the caller sees read failures as "not found".
    if (!value || !*value) continue;
    const plist::Value* name = (*value)->find("InterfaceName");
    if (name == nullptr || name->as_string() == nullptr || *name->as_string() != interface) continue;
    // "State:/Network/Service/{id}/IPv4": the id is the fourth part between slashes.
    std::string_view rest = key;
    // Three cuts turn "State:/Network/Service/A-1/IPv4" into "A-1/IPv4", and the text before the
    // next slash, "A-1", is the id.
    for (int part = 0; part < 3 && rest.find('/') != std::string_view::npos; ++part) rest.remove_prefix(rest.find('/') + 1);
    return std::string(rest.substr(0, rest.find('/')));
  }
  return std::nullopt;
}

std::optional<Medium> classify_interface(std::string_view type, std::string_view hardware) {
  // Wi-Fi hardware decides even when the type is "Ethernet", but "IEEE80211" with "Ethernet"
  // hardware matches neither rule.
  if ((type == "IEEE80211" || type == "Ethernet") && (hardware == "Wi-Fi" || hardware == "AirPort")) return Medium::Wifi;
  if (type == "Ethernet" && hardware == "Ethernet") return Medium::Ethernet;
  return std::nullopt;
}

}  // namespace brivel::network
