// libFuzzer target for reading an imported profile file: the profile list's reader and checks as
// the import runs them, then the form clean-up the page's copy goes through. A profile that passes
// must be written out and read back as itself.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json_reader.h"
#include "fuzz_check.h"
#include "profiles/profile_form.h"
#include "profiles/profiles.h"
#include "profiles/resource_address.h"

using namespace brivel;
using brivel::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Result<profiles::Profiles> list = profiles::parse_profiles(text);
  if (!list) return 0;

  const bool checked = profiles::validate_profiles(*list).has_value();
  if (checked) check(profiles::active_config(*list).has_value());
  for (const profiles::NamedProfile& profile : list->items) {
    std::string written;
    profiles::serialize_named_profile(profile, written);
    const Result<json::Value> value = json::parse(written);
    check(value.has_value());
    const Result<profiles::NamedProfile> again = profiles::parse_named_profile_value(*value);
    check(again.has_value() && *again == profile);

    const Result<std::vector<profiles::ResourceAddress>> resources = profiles::parse_resource_checks(profile.resource_checks);
    if (checked) check(resources.has_value());

    profiles::NamedProfile form = profile;
    if (profiles::normalize_profile_form(form)) {
      // Cleaning up a clean form changes nothing.
      profiles::NamedProfile twice = form;
      check(profiles::normalize_profile_form(twice).has_value() && twice == form);
    }
  }
  return 0;
}
