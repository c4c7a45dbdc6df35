// libFuzzer target for the JSON reader, the property-list reader and the record binder: every
// stored record type reads the same bytes (the power state, the engine-process record and the
// operation lock's holder lines among them), and whatever reads must write back to an equal value.
#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/plist.h"
#include "domain_routing/engine/engine_process_record.h"
#include "domain_routing/learned_domains.h"
#include "domain_routing/service/direct_host_routes.h"
#include "fuzz_check.h"
#include "profiles/profiles.h"
#include "settings/model/application_location.h"
#include "settings/model/direct_rules.h"
#include "settings/model/journal.h"
#include "settings/model/operation_report.h"
#include "settings/model/routing_records.h"
#include "settings/model/routing_status.h"
#include "settings/model/service.h"
#include "transaction/operation_lock.h"

using namespace brivel;
using brivel::fuzz::check;
using brivel::fuzz::check_round_trip;

namespace {

// Text the reader refuses ends here without a failure. Accepted text must come back equal from the
// compact and pretty forms, and from the sorted form once its keys are sorted too.
void check_generic_json(std::string_view text) {
  const Result<json::Value> value = json::parse(text);
  if (!value) return;
  for (const std::string& written : {json::write_compact(*value), json::write_pretty(*value)}) {
    const Result<json::Value> again = json::parse(written);
    // has_value() has to come first, because reading *again from a failed result is undefined.
    check(again.has_value() && *again == *value);
  }
  const Result<json::Value> sorted = json::parse(json::write_sorted_compact(*value));
  // Compared with the sorted value rather than the original, so the check holds even if equality
  // looks at key order: {"b":1,"a":2} is written with "a" first.
  check(sorted.has_value() && *sorted == json::sort_keys(*value));
}

void check_plist(std::string_view bytes) {
  const Result<plist::Value> value = plist::parse(bytes);
  if (!value) return;
  const Result<std::string> xml = plist::write_xml(*value);
  // A value that was read may still be refused by the XML writer. That counts as an acceptable
  // end, not as a failed round trip.
  if (!xml) return;
  const Result<plist::Value> again = plist::parse(*xml);
  check(again.has_value() && *again == *value);
}

// The calls are independent: a reader that refuses the text returns from its own check_round_trip
// and the next still gets the same bytes. A type added here needs operator==, and a parse result
// that can be tested and dereferenced.
void check_records(std::string_view text) {
  for (const bool pretty : {false, true}) {
    // The config writers fill a string they are handed, while check_round_trip wants one returned,
    // so the lambda adapts them. Both passes parse the text again, one for each writer.
    check_round_trip(text, config::parse_config, [pretty](const config::Config& c) {
      std::string out;
      pretty ? config::serialize_config_pretty(c, out) : config::serialize_config_compact(c, out);
      return out;
    });
  }
  check_round_trip(text, profiles::parse_profiles, profiles::serialize_profiles_pretty);
  check_round_trip(text, settings::parse_service, settings::serialize_service);
  check_round_trip(text, settings::parse_session, settings::serialize_session_compact);
  check_round_trip(text, settings::parse_direct_rules, settings::serialize_direct_rules);
  check_round_trip(text, settings::parse_routing_status, settings::serialize_routing_status);
  check_round_trip(text, settings::parse_notices, settings::serialize_notices);
  check_round_trip(text, settings::parse_scope, settings::serialize_scope);
  check_round_trip(text, settings::parse_scoped_route, settings::serialize_scoped_route);
  check_round_trip(text, settings::parse_journal, settings::serialize_journal);
  check_round_trip(text, settings::parse_operation_report, settings::serialize_operation_report_compact);
  check_round_trip(text, settings::parse_application_location, settings::serialize_application_location);
  check_round_trip(text, domain_routing::parse_learned_domains, domain_routing::serialize_learned_domains);
  check_round_trip(text, domain_routing::service::parse_direct_host_journal,
                   domain_routing::service::serialize_direct_host_journal);
  check_round_trip(text, settings::parse_power_state, settings::serialize_power_state);
  check_round_trip(text, domain_routing::engine::parse_engine_process, domain_routing::engine::serialize_engine_process);
}

// The lock file always reads as some holder; a holder read from it is written back to the same holder.
void check_lock_holder(std::string_view text) {
  // parse_lock_holder gives a plain holder, not a Result, so even empty or binary input reaches
  // the comparison. Holders are compared, not texts, since the written form may differ from the
  // input.
  const transaction::LockHolder holder = transaction::parse_lock_holder(text);
  check(transaction::parse_lock_holder(transaction::lock_holder_text(holder)) == holder);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The bytes belong to libFuzzer and last only for this call. They have no terminating NUL, so
  // readers must go by the view's size.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_generic_json(text);
  check_plist(text);
  check_records(text);
  check_lock_holder(text);
  return 0;
}
