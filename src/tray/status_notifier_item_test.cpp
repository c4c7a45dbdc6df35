// Runs inside dbus-run-session (see CMakeLists.txt): a test StatusNotifierWatcher and host on a
// second connection of this process talk to the real item over the bus.
#include "tray/status_notifier_item.h"

#include <gio/gio.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "platform/test_session_bus.h"
#include "tray/tray_indicator.h"

namespace brivel::tray {
namespace {

using testing_bus::BusPeer;
using testing_bus::TestWatcher;
using testing_bus::spin_until;

// Takes over the caller's reference and drops it, so a value must not be used after it was printed
// here. Null gives "(none)", so a property that could not be read fails a string comparison
// instead of crashing. FALSE leaves out type annotations at the top level, but values inside a
// variant keep theirs, hence the `@av []` in the expected layouts.
std::string print(GVariant* value) {
  if (value == nullptr) return "(none)";
  gchar* text = g_variant_print(value, FALSE);
  std::string out = text;
  g_free(text);
  g_variant_unref(value);
  return out;
}

TrayIconImage one_pixel(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  TrayIconImage image;
  image.width = image.height = 1;
  image.rgba = {r, g, b, a};
  return image;
}

// The peer plays watcher and host, while the item under test reports clicks into the fixture.
// Tests keep the item as a local, so it is gone before the members its click handler writes to.
class StatusNotifierItemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a fatal failure in SetUp keeps the test body from running.
    if (!testing_bus::on_private_bus()) GTEST_SKIP() << "needs the private session bus of dbus-run-session";
    ASSERT_NE(peer_.connection(), nullptr);
  }

  // Replaces any click handler in the setup with one that records the menu id. EXPECT is used
  // because gtest's ASSERT macros return without a value and so do not compile here; a refused
  // setup is reported and gives null.
  std::unique_ptr<TrayItem> create(TrayItemSetup setup) {
    setup.on_click = [this](const std::string& id) { clicks_.push_back(id); };
    Result<std::unique_ptr<TrayItem>> item = create_status_notifier_item(std::move(setup));
    EXPECT_TRUE(item) << item.error().chain();
    return item ? std::move(*item) : nullptr;
  }
  // The bus numbers the menu entries from 1 in this order: settings 1, power 2, the separator
  // (empty id and title) 3, quit 4. The tests below send these numbers.
  TrayItemSetup setup() {
    return {one_pixel(10, 20, 30, 255), "Проверяю подключения…\nНажмите на значок, чтобы открыть меню",
            {{"settings", "Открыть Brivel…", true}, {"power", "Запустить службу", true}, {"", "", true},
             {"quit", "Выйти из приложения", true}},
            nullptr};
  }
  // Waits until the watcher knows the item; returns its bus name.
  std::string registered(TestWatcher& watcher) {
    // The wait can time out; the empty check on the next line then avoids back() on an empty
    // vector.
    EXPECT_TRUE(spin_until([&] { return !watcher.registered.empty(); }));
    return watcher.registered.empty() ? "" : watcher.registered.back().service;
  }
  std::string item_property(const std::string& name, const char* property) {
    return print(peer_.property(name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", property));
  }
  // The icon pixmaps as "WxH" and the bytes in hex, one pixmap after another.
  std::string pixmap(const std::string& name) {
    GVariant* pixmaps = peer_.property(name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "IconPixmap");
    if (pixmaps == nullptr) return "(none)";
    std::string out;
    GVariantIter iter;
    g_variant_iter_init(&iter, pixmaps);
    gint32 width = 0, height = 0;
    GVariant* bytes = nullptr;
    // Every step hands out a new reference in `bytes`, which has to be released inside the loop.
    while (g_variant_iter_next(&iter, "(ii@ay)", &width, &height, &bytes)) {
      gsize size = 0;
      // The array belongs to `bytes`, so the hex is written before the unref below.
      const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
      out += (out.empty() ? "" : " ") + std::to_string(width) + "x" + std::to_string(height) + " ";
      for (gsize i = 0; i < size; ++i) out += fmt::format("{:02x}", data[i]);
      g_variant_unref(bytes);
    }
    g_variant_unref(pixmaps);
    return out;
  }
  // Returns the printed reply, or "(error)" when there is none. A given `error` is overwritten on
  // every call, so one string can serve several calls in a row.
  std::string menu_call(const std::string& name, const char* method, GVariant* params, std::string* error = nullptr) {
    auto reply = peer_.call(name, "/MenuBar", "com.canonical.dbusmenu", method, params);
    if (error) *error = reply->error;
    // print() consumes a reference and the reply keeps its own, hence the extra one.
    return reply->value ? print(g_variant_ref(reply->value)) : "(error)";
  }

  BusPeer peer_;
  std::vector<std::string> clicks_;
};

TEST_F(StatusNotifierItemTest, RegistersWithTheWatcherAndShowsItsProperties) {
  TestWatcher watcher(peer_);
  auto item = create(setup());
  ASSERT_TRUE(item->has_status_item());
  const std::string name = registered(watcher);
  // Item and watcher share this process, so the pid in the item's name is our own.
  EXPECT_EQ(name, "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1");
  EXPECT_EQ(watcher.registered.size(), 1u);

  EXPECT_EQ(item_property(name, "Id"), "'brivel'");
  EXPECT_EQ(item_property(name, "Title"), "'Brivel'");
  EXPECT_EQ(item_property(name, "Category"), "'ApplicationStatus'");
  EXPECT_EQ(item_property(name, "Status"), "'Active'");
  EXPECT_EQ(item_property(name, "ItemIsMenu"), "true");
  EXPECT_EQ(item_property(name, "Menu"), "'/MenuBar'");
  // RGBA 10, 20, 30, 255 goes out with alpha first: ff, then 0a 14 1e.
  EXPECT_EQ(pixmap(name), "1x1 ff0a141e");  // ARGB
  // The fields are icon name, icon pixmaps, title and text. The tooltip is split at its line
  // break: the first line is the title, the rest the text.
  EXPECT_EQ(item_property(name, "ToolTip"),
            "('', [], 'Проверяю подключения…', 'Нажмите на значок, чтобы открыть меню')");
}

TEST_F(StatusNotifierItemTest, ChangesReachTheHostWithTheirSignals) {
  TestWatcher watcher(peer_);
  auto item = create(setup());
  const std::string name = registered(watcher);
  std::vector<std::string> item_signals, menu_signals, menu_printed;
  peer_.collect_signals(name, "org.kde.StatusNotifierItem", item_signals);
  peer_.collect_signals(name, "com.canonical.dbusmenu", menu_signals, &menu_printed);
  testing_bus::spin_for(std::chrono::milliseconds(50));  // the subscriptions reach the bus first

  ASSERT_TRUE(item->set_image(one_pixel(200, 100, 0, 255)));
  // Alpha 51 of 255 is one fifth, so over (200, 100, 0) it gives 200·4/5 = 160, 100·4/5 = 80 and
  // 255/5 = 51: a0 50 33 in the pixmap checked below.
  item->set_indicator_frame(one_pixel(0, 0, 255, 51));  // a fifth of blue over it
  item->set_tooltip("VPN отключены\nНажмите на значок, чтобы открыть меню");
  // In a dbusmenu label a single underscore marks the access key, so a literal one travels
  // doubled. menu_title() still returns the text as it was set.
  item->set_menu_title("power", "Остановить_службу");
  item->set_menu_enabled("quit", false);
  // Image and indicator frame each announce a new icon, the tooltip one signal more, and each menu
  // change its own update.
  ASSERT_TRUE(spin_until([&] { return item_signals.size() == 3 && menu_signals.size() == 2; }));
  EXPECT_EQ(item_signals, (std::vector<std::string>{"NewIcon", "NewIcon", "NewToolTip"}));
  // An update names only the property that changed, under the entry's number; the second list, for
  // removed properties, stays empty.
  EXPECT_EQ(menu_printed, (std::vector<std::string>{"([(2, {'label': <'Остановить__службу'>})], [])",
                                                    "([(4, {'enabled': <false>})], [])"}));
  EXPECT_EQ(pixmap(name), "1x1 ffa05033");
  EXPECT_EQ(item_property(name, "ToolTip"), "('', [], 'VPN отключены', 'Нажмите на значок, чтобы открыть меню')");
  EXPECT_EQ(item->menu_title("power"), "Остановить_службу");

  item->set_tooltip("ошибка \xff\xfe");  // bytes from outside that are not UTF-8 are repaired, not dropped
  // Each bad byte becomes one U+FFFD. Without a line break the whole tooltip is the title and the
  // text stays empty.
  EXPECT_EQ(item_property(name, "ToolTip"), "('', [], 'ошибка \ufffd\ufffd', '')");

  EXPECT_FALSE(item->set_image(TrayIconImage{{1, 2, 3}, 1, 1}));  // refused: three bytes for one pixel
  item->set_indicator_frame(std::nullopt);
  // Back to c8 64 00, the (200, 100, 0) set first: the refused image did not replace it, and
  // taking the frame away uncovers it.
  EXPECT_EQ(pixmap(name), "1x1 ffc86400");
}

TEST_F(StatusNotifierItemTest, MenuLayoutAndClicksByItemId) {
  TestWatcher watcher(peer_);
  auto item = create(setup());
  const std::string name = registered(watcher);
  // Parent 0 is the root, depth -1 asks for all levels, and the empty name list for all
  // properties. The leading 1 in the reply is the layout revision.
  EXPECT_EQ(menu_call(name, "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0))),
            "(1, (0, {'children-display': <'submenu'>}, "
            "[<(1, {'label': <'Открыть Brivel…'>, 'enabled': <true>, 'visible': <true>}, @av [])>, "
            "<(2, {'label': <'Запустить службу'>, 'enabled': <true>, 'visible': <true>}, @av [])>, "
            "<(3, {'type': <'separator'>, 'visible': <true>}, @av [])>, "
            "<(4, {'label': <'Выйти из приложения'>, 'enabled': <true>, 'visible': <true>}, @av [])>]))");
  // The `^as` format reads up to a null pointer, so the array must end with one.
  const char* only_label[] = {"label", nullptr};
  // An empty id list asks for all entries. The separator has no label and answers with an empty
  // dictionary rather than being left out.
  EXPECT_EQ(menu_call(name, "GetGroupProperties", g_variant_new("(@ai^as)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0), only_label)),
            "([(1, {'label': <'Открыть Brivel…'>}), (2, {'label': <'Запустить службу'>}), (3, {}), "
            "(4, {'label': <'Выйти из приложения'>})],)");

  // The arguments are entry number, event name, data and timestamp. Of the four events up to the
  // check only this one may count: the others hit a separator, are not "clicked", or hit an entry
  // that was disabled just before.
  menu_call(name, "Event", g_variant_new("(isvu)", 4, "clicked", g_variant_new_int32(0), 0u));
  menu_call(name, "Event", g_variant_new("(isvu)", 3, "clicked", g_variant_new_int32(0), 0u));  // separator
  menu_call(name, "Event", g_variant_new("(isvu)", 1, "hovered", g_variant_new_int32(0), 0u));
  item->set_menu_enabled("settings", false);
  menu_call(name, "Event", g_variant_new("(isvu)", 1, "clicked", g_variant_new_int32(0), 0u));
  // Nothing waits here, so the click must have been recorded by the time the Event call has its
  // reply.
  EXPECT_EQ(clicks_, (std::vector<std::string>{"quit"}));

  // Hostile or stale ids and a wrong signature: an error reply, no click, the item keeps serving.
  std::string error;
  menu_call(name, "Event", g_variant_new("(isvu)", 99, "clicked", g_variant_new_int32(0), 0u), &error);
  EXPECT_EQ(error, "org.freedesktop.DBus.Error.InvalidArgs: GDBus.Error:org.freedesktop.DBus.Error.InvalidArgs: Нет такого пункта меню");
  menu_call(name, "Event", g_variant_new("(isvu)", -5, "clicked", g_variant_new_int32(0), 0u), &error);
  EXPECT_FALSE(error.empty());
  menu_call(name, "GetLayout", g_variant_new("(ii@as)", 7, -1, g_variant_new_strv(nullptr, 0)), &error);
  EXPECT_FALSE(error.empty());
  menu_call(name, "Event", g_variant_new("(s)", "quit"), &error);
  EXPECT_NE(error.find("InvalidArgs"), std::string::npos) << error;
  // The reply lists the ids that were not found. The unknown 42 does not stop entry 2 in the same
  // group, so "power" joins the clicks below.
  EXPECT_EQ(menu_call(name, "EventGroup", g_variant_new_parsed("([(2, 'clicked', <0>, uint32 0), (42, 'clicked', <0>, uint32 0)],)")),
            "([42],)");
  EXPECT_EQ(clicks_, (std::vector<std::string>{"quit", "power"}));
}

// The indicator on the real item with the main loop's ticker: a new icon for every frame while an
// activity runs, none once it ends.
TEST_F(StatusNotifierItemTest, TheRunningIndicatorSendsANewIconPerFrame) {
  TestWatcher watcher(peer_);
  TrayItemSetup start = setup();
  // A full 36 x 36 icon, because the indicator's frames are laid over it and lay_over needs both
  // of the same size.
  start.image = render_tray_icon(TrayState::VpnOff, false);
  auto item = create(std::move(start));
  const std::string name = registered(watcher);
  // The indicator's view keeps a reference to the item. Declared after the item, the indicator is
  // also destroyed before it.
  Result<TrayIndicator> indicator = install_spinner(*item, desktop_spinner_services());
  ASSERT_TRUE(indicator) << indicator.error().chain();
  std::vector<std::string> item_signals;
  peer_.collect_signals(name, "org.kde.StatusNotifierItem", item_signals);
  testing_bus::spin_for(std::chrono::milliseconds(50));

  show_tray_state(*indicator, *item, TrayState::BothConfirmed, "Проверяю подключения…", "Оба VPN подключены · доменные правила подтверждены");
  const std::string first = pixmap(name);
  // The tooltip signal lands in the same list, so only the icon signals are counted.
  ASSERT_TRUE(spin_until([&] { return std::count(item_signals.begin(), item_signals.end(), "NewIcon") >= 5; }));
  EXPECT_NE(pixmap(name), first);  // the arc has moved
  // The activity becomes the title, and the other two lines stay together as the text. GVariant
  // prints their line break as a backslash and n, hence the double backslash.
  EXPECT_EQ(item_property(name, "ToolTip"),
            "('', [], 'Проверяю подключения…', 'Оба VPN подключены · доменные правила подтверждены\\n"
            "Нажмите на значок, чтобы открыть меню')");

  show_tray_state(*indicator, *item, TrayState::BothConfirmed, std::nullopt, "Оба VPN подключены · доменные правила подтверждены");
  // Signals already on their way arrive during this wait; only after it can the count be expected
  // to stand still.
  testing_bus::spin_for(std::chrono::milliseconds(50));
  const std::size_t after_stop = item_signals.size();
  testing_bus::spin_for(std::chrono::milliseconds(400));
  EXPECT_EQ(item_signals.size(), after_stop);
  TrayIconImage plain = render_tray_icon(TrayState::BothConfirmed, false);
  std::string expected = "36x36 ";
  for (std::size_t i = 0; i < plain.rgba.size(); i += 4) {
    // Reorders RGBA into the ARGB of the bus. Equality with the plain icon shows that no indicator
    // frame is left on top.
    expected += fmt::format("{:02x}{:02x}{:02x}{:02x}", plain.rgba[i + 3], plain.rgba[i], plain.rgba[i + 1], plain.rgba[i + 2]);
  }
  EXPECT_EQ(pixmap(name), expected);
  remove_spinner(*indicator, *item);
}

TEST_F(StatusNotifierItemTest, RegistersWhenTheWatcherComesLaterAndAgainAfterItsRestart) {
  // With no watcher on the bus yet, creation must still succeed and registration has to follow
  // later.
  auto item = create(setup());
  testing_bus::spin_for(std::chrono::milliseconds(100));
  {
    TestWatcher watcher(peer_);
    EXPECT_FALSE(registered(watcher).empty());
  }
  // The first watcher ended with its block. The pause leaves time for its loss to be noticed
  // before a new one starts with an empty list, so an entry there can only be a fresh
  // registration.
  testing_bus::spin_for(std::chrono::milliseconds(100));
  TestWatcher restarted(peer_);
  EXPECT_FALSE(registered(restarted).empty());
}

// Needs no private bus and therefore no fixture: the addresses lead nowhere. A bad setup is still
// reported as such, while a good one without a bus gives an item that merely has no status item.
TEST(StatusNotifierItemSetup, RefusesWhatItCannotShowAndLivesWithoutABus) {
  // 2 x 1 pixels need eight bytes, and only four are given.
  TrayItemSetup bad_image{TrayIconImage{{1, 2, 3, 4}, 2, 1}, "", {}, nullptr};
  EXPECT_EQ(create_status_notifier_item(std::move(bad_image), "unix:path=/nonexistent").error().chain(),
            "Значок строки меню не создан: неверный размер изображения");
  // Clicks are reported by id, so two entries with the same id could not be told apart.
  TrayItemSetup twice{TrayIconImage{}, "", {{"quit", "a", true}, {"quit", "b", true}}, nullptr};
  EXPECT_EQ(create_status_notifier_item(std::move(twice), "unix:path=/nonexistent").error().chain(),
            "Значок строки меню не создан: пункт меню quit повторяется");
  Result<std::unique_ptr<TrayItem>> no_bus =
      create_status_notifier_item(TrayItemSetup{TrayIconImage{}, "", {}, nullptr}, "unix:path=/nonexistent/bus");
  ASSERT_TRUE(no_bus);
  EXPECT_FALSE((*no_bus)->has_status_item());
  EXPECT_TRUE((*no_bus)->set_image(TrayIconImage{}));  // kept as an attribute only
}

}  // namespace
}  // namespace brivel::tray
