/*
 * Checks the JSON that the settings page receives, against golden files and literal strings. One
 * filled snapshot feeds most of the tests: it goes through the direct writer, which keeps the
 * declared key order, and through the value form, whose keys come out sorted. The smaller pieces
 * are then written one at a time with a caller's own writer and compared in the same two forms.
 * Expected texts are compared byte for byte, so a renamed, moved or added key in a layout has to
 * be matched here and in the golden files.
 */
#include <string>

#include <gtest/gtest.h>

#include "settings/model/autostart_status.h"
#include "settings/model/command_error.h"
#include "settings/model/page_snapshot.h"
#include "settings/model/testdata_reader.h"

namespace brivel::settings {
namespace {

// The golden snapshot files hold this data, so a change here needs the same change there. Both
// routing_issue and diagnostics keep their defaults, which puts a null and an empty string among
// the filled fields.
Snapshot sample() {
  Snapshot s;
  s.power = {PowerState::Restoring, "Выключить", "power-off", "Восстанавливаем сеть", true, std::nullopt};
  s.version = "0.2.44";
  s.connection = "Amnezia + Cisco";
  s.automation = "Автоматическая маршрутизация включена";
  s.routing = "Готово";
  s.cisco_login = LoginPreparation{false, "Войдите в Cisco"};
  s.rules_status = "3 правила";
  s.trigger_status = "активно";
  s.notifications = "Разрешены";
  s.rules_enabled = true;
  s.busy = true;
  // The first route has an icon and the second has none, so both cases of the optional key are
  // covered.
  s.routes = {{"amnezia", "Amnezia", "data:image/png;base64,iVBORw0KGgo=", "Подключено", "utun4", "весь трафик", true,
               true, "green"},
              {"cisco", "Cisco", std::nullopt, "Отключено", "", "рабочие ресурсы", false, false, "amber"}};
  s.access = {"Интернет доступен", "HTTPS отвечает", "5 с назад", "en0 → 192.168.1.1", "ok", "ok", "success"};
  s.resources = {{"https://portal.corp.example:443", ResourceRoute::Cisco, ResourceState::Available, 1765939200, 2},
                 {"ssh://git.corp.example:22", ResourceRoute::Direct, ResourceState::WaitingVpn, std::nullopt, 0}};
  // The tab, newline, quotes, backslash and the control byte 1 make the writers escape; the second
  // entry has no timestamp.
  s.journal = {{"Brivel включён", "Маршрутизация работает.\tГотово.",
                "route add 10.0.0.1: ok\nmore \"quoted\" \\ text \x01", Outcome::Cancelled, 1765939200123},
               {"Проверка", "Идёт проверка.", "", Outcome::Running, std::nullopt}};
  return s;
}

TEST(SnapshotForms, DirectFormInDeclaredOrderAndValueFormSorted) {
  // The string starts empty because serialize_snapshot appends to it.
  std::string direct;
  serialize_snapshot(sample(), direct);
  EXPECT_EQ(direct, read_testdata("snapshot.compact.json"));
  json::Value value = snapshot_to_value(sample()).value();
  EXPECT_EQ(json::write_compact(value), read_testdata("snapshot.value.json"));
  // Both writers must give the same bytes: the value already holds its keys in sorted order, so
  // sorting again while writing changes nothing.
  EXPECT_EQ(json::write_sorted_compact(value), read_testdata("snapshot.value.json"));
}

TEST(SnapshotForms, AbsentOptionalsAndEmptyLists) {
  Snapshot s;
  std::string direct;
  serialize_snapshot(s, direct);
  // Absent optionals are written as null and empty lists as [], so the page finds these keys in
  // every snapshot. The icon of a route is the exception, tested next.
  EXPECT_EQ(direct,
            R"({"power":{"state":"running","label":"","action":"","status":"","monitoring":false,"error":null},)"
            R"("version":"","connection":"","automation":"","routing":"","routingIssue":null,"ciscoLogin":null,)"
            R"("rulesStatus":"","triggerStatus":"","notifications":"","diagnostics":"","rulesEnabled":false,)"
            R"("authorizationNeeded":false,"busy":false,"ordinary":false,"routes":[],"access":{"title":"",)"
            R"("detail":"","freshness":"","path":"","ip":"","name":"","tone":""},"resources":[],"journal":[]})");
  json::Value value = snapshot_to_value(s).value();
  // The value form keeps the key too: find returns an entry that is null, not a missing one.
  EXPECT_TRUE(value.find("ciscoLogin")->is_null());
  EXPECT_TRUE(value.find("routingIssue")->is_null());
  EXPECT_EQ(json::write_compact(*value.find("power")),
            R"({"action":"","error":null,"label":"","monitoring":false,"state":"running","status":""})");
}

TEST(SnapshotForms, RouteIconKeyOnlyWhenSet) {
  const std::vector<RouteItem> routes = sample().routes;
  std::string out;
  json::Writer writer(out, json::Style::Compact);
  // The field writers emit a key and its value without braces, so the object has to be opened
  // before them and closed after.
  writer.begin_object();
  write_routes_field(writer, routes);
  writer.end_object();
  EXPECT_EQ(out,
            R"({"routes":[{"id":"amnezia","name":"Amnezia","icon":"data:image/png;base64,iVBORw0KGgo=",)"
            R"("status":"Подключено","detail":"utun4","rule":"весь трафик","confirmed":true,"visible":true,)"
            R"("tone":"green"},{"id":"cisco","name":"Cisco","status":"Отключено","detail":"",)"
            R"("rule":"рабочие ресурсы","confirmed":false,"visible":false,"tone":"amber"}]})");
  // The value form drops the icon key as well, here for the Cisco route alone.
  EXPECT_EQ(json::write_compact(routes_field_to_value({routes[1]}).value()),
            R"([{"confirmed":false,"detail":"","id":"cisco","name":"Cisco","rule":"рабочие ресурсы",)"
            R"("status":"Отключено","tone":"amber","visible":false}])");
}

TEST(SnapshotForms, ValuesCompareByContent) {
  Snapshot a = sample();
  Snapshot b = sample();
  EXPECT_EQ(snapshot_to_value(a).value(), snapshot_to_value(b).value());
  // The layout has no field for retries, so going from 2 to 7 leaves the values equal, although
  // operator== on the two snapshots would tell them apart.
  b.resources[0].retries = 7;  // internal, never shown
  EXPECT_EQ(snapshot_to_value(a).value(), snapshot_to_value(b).value());
  b.busy = false;
  EXPECT_NE(snapshot_to_value(a).value(), snapshot_to_value(b).value());
  // Starting from a fresh sample makes the swapped routes the one difference; with busy still
  // changed, the last check would pass whatever the swap did.
  b = sample();
  // Arrays compare in order, so the same two routes the other way round count as a change.
  std::swap(b.routes[0], b.routes[1]);
  EXPECT_NE(snapshot_to_value(a).value(), snapshot_to_value(b).value());
}

TEST(SnapshotForms, FieldPieces) {
  Snapshot s = sample();
  EXPECT_EQ(json::write_compact(access_field_to_value(s.access).value()),
            R"({"detail":"HTTPS отвечает","freshness":"5 с назад","ip":"ok","name":"ok","path":"en0 → 192.168.1.1",)"
            R"("title":"Интернет доступен","tone":"success"})");
  EXPECT_EQ(json::write_compact(cisco_login_field_to_value(s.cisco_login).value()),
            R"({"message":"Войдите в Cisco","ready":false})");
  // No login advice is a successful result holding null, not an error.
  EXPECT_TRUE(cisco_login_field_to_value(std::nullopt).value().is_null());
  // The direct form keeps address, route, status, checkedAt; the value form below moves checkedAt
  // to second place. Neither shows retries, though the first resource has 2.
  EXPECT_EQ(serialize_resource_statuses(s.resources),
            R"([{"address":"https://portal.corp.example:443","route":"cisco","status":"available",)"
            R"("checkedAt":1765939200},{"address":"ssh://git.corp.example:22","route":"direct",)"
            R"("status":"waitingVpn","checkedAt":null}])");
  EXPECT_EQ(json::write_compact(resource_statuses_to_value(s.resources).value()),
            R"([{"address":"https://portal.corp.example:443","checkedAt":1765939200,"route":"cisco",)"
            R"("status":"available"},{"address":"ssh://git.corp.example:22","checkedAt":null,"route":"direct",)"
            R"("status":"waitingVpn"}])");
  std::string out;
  json::Writer writer(out, json::Style::Compact);
  writer.begin_object();
  // Several pieces can share one object in any order the caller likes: the writer puts the commas
  // between them, and empty input still yields its key.
  write_access_field(writer, AccessSummary{});
  write_login_preparation_field(writer, "ciscoLogin", std::nullopt);
  write_journal_field(writer, {});
  write_resources_field(writer, {});
  writer.end_object();
  EXPECT_EQ(out, R"({"access":{"title":"","detail":"","freshness":"","path":"","ip":"","name":"","tone":""},)"
                 R"("ciscoLogin":null,"journal":[],"resources":[]})");
}

TEST(PageForms, AutostartStatusAndCommandError) {
  EXPECT_EQ(serialize_autostart_status({true, false, true, "Brivel запускается при входе"}),
            R"({"enabled":true,"approval":false,"available":true,"message":"Brivel запускается при входе"})");
  std::string out;
  json::Writer writer(out, json::Style::Compact);
  writer.begin_object();
  // The flags are the reverse of those above, so two swapped fields would show up in one of the
  // checks.
  write_autostart_field(writer, {false, true, false, ""});
  writer.end_object();
  EXPECT_EQ(out, R"({"autostart":{"enabled":false,"approval":true,"available":false,"message":""}})");

  EXPECT_EQ(json::write_compact(command_error_to_value({"Профиль «A»: Сервер 3: …", "hosts.2"}).value()),
            R"({"field":"hosts.2","message":"Профиль «A»: Сервер 3: …"})");
  // An error without a field still carries the key, as null.
  EXPECT_EQ(json::write_compact(command_error_to_value({"Нет связи", std::nullopt}).value()),
            R"({"field":null,"message":"Нет связи"})");
}

TEST(PageForms, EnumNamesInTheirOrder) {
  const std::string_view states[] = {"waitingVpn", "pending", "available", "retrying",
                                     "dnsError",   "unreachable", "unknown", "certificate"};
  for (std::size_t i = 0; i < std::size(states); ++i) {
    // Names are looked up by the enumerator's number, so the two lists must stay in step: i = 4 is
    // DnsError and has to give "dnsError".
    EXPECT_EQ(resource_state_name(static_cast<ResourceState>(i)), states[i]);
  }
  EXPECT_EQ(resource_route_name(ResourceRoute::Corporate), "corporate");
  EXPECT_EQ(power_state_name(PowerState::Stopped), "stopped");
}

}  // namespace
}  // namespace brivel::settings
