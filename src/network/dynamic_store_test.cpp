/*
 * Exercises the store functions against an in-memory store that is installed for each test. Most
 * values go in through set_store_value and are read back through the public functions, while the
 * raw XML and the failure switches are reached on the memory store itself. The array reader and
 * the interface classifier need no store and are tested as plain functions.
 */
#include "network/dynamic_store.h"

#include <gtest/gtest.h>

#include "platform/memory_dynamic_store.h"

namespace brivel::network {
namespace {

using Texts = std::vector<std::string>;

plist::Value dictionary(plist::Dictionary entries) { return plist::Value(std::move(entries)); }

class DynamicStoreTest : public ::testing::Test {
 protected:
  // ASSERT_TRUE returns from this helper only: a failed write marks the test as failed, but its
  // body carries on.
  void put(const std::string& key, plist::Value value) { ASSERT_TRUE(set_store_value(key, value)); }
  platform::MemoryDynamicStore memory_;
  // Must follow memory_, which it refers to, so that it is destroyed before the store is.
  platform::ScopedDynamicStore installed_{memory_};
};

TEST_F(DynamicStoreTest, RoundTripsValuesThroughTheXmlForm) {
  const plist::Value dns = dictionary({{"ServerAddresses", plist::Array{"10.0.0.53", "10.0.0.54"}}, {"SearchOrder", 1}});
  put("State:/Network/Service/S1/DNS", dns);
  // Looks at the stored text directly, since a round trip alone would not show that the value is
  // held as XML.
  EXPECT_NE(memory_.values().at("State:/Network/Service/S1/DNS").find("<key>ServerAddresses</key>"), std::string::npos);
  EXPECT_EQ(*copy_store_value("State:/Network/Service/S1/DNS"), std::optional<plist::Value>(dns));
  EXPECT_EQ(*copy_store_value("State:/Network/Service/S2/DNS"), std::optional<plist::Value>());

  ASSERT_TRUE(set_store_value("State:/Network/Service/S1/DNS", std::nullopt));
  EXPECT_TRUE(memory_.values().empty());
  // The key is already gone, and the memory store's refusal to remove it again comes back under
  // the update context.
  EXPECT_EQ(set_store_value("State:/Network/Service/S1/DNS", std::nullopt).error().display(),
            "Не удалось обновить DNS в SystemConfiguration");
}

TEST_F(DynamicStoreTest, RefusesNulBytesAndReportsStoreFailures) {
  // The explicit length is needed because a plain C string would end at the NUL: 15 bytes before
  // it, the NUL, and 6 after make 22.
  const std::string key("State:/Network/\0Global", 22);
  EXPECT_EQ(copy_store_value(key).error().display(), "nul byte found in provided data at position: 15");
  EXPECT_FALSE(set_store_value(key, plist::Value("x")));
  EXPECT_TRUE(memory_.values().empty());

  memory_.fail_writes = true;
  // A default-constructed plist::Value is still a value, so this takes the set path and not
  // removal.
  EXPECT_EQ(set_store_value("State:/Network/Global/DNS", plist::Value()).error().display(),
            "Не удалось обновить DNS в SystemConfiguration");
  memory_.fail_reads = true;
  EXPECT_EQ(copy_store_value("State:/Network/Global/DNS").error().display(), "Ошибка SystemConfiguration");
  EXPECT_EQ(list_service_ipv4_states().error().display(), "Ошибка SystemConfiguration");
}

TEST_F(DynamicStoreTest, BrokenXmlFailsWithTheReadersError) {
  // Written straight to the store, because set_store_value would serialise a proper value and
  // could not plant broken XML.
  ASSERT_TRUE(memory_.set_value_xml("State:/Network/Global/IPv4", "<plist><dict><key>x"));
  EXPECT_FALSE(copy_store_value("State:/Network/Global/IPv4"));
}

TEST_F(DynamicStoreTest, FindsTheFirstServiceOnAnInterface) {
  put("State:/Network/Service/B-2/IPv4", dictionary({{"InterfaceName", "en0"}}));
  put("State:/Network/Service/A-1/IPv4", dictionary({{"InterfaceName", "en0"}}));
  put("State:/Network/Service/C-3/IPv4", dictionary({{"InterfaceName", "utun4"}}));
  // This key and the global one below also name an interface, en9, but neither fits the service
  // IPv4 pattern, so the search for en9 finds nothing.
  put("State:/Network/Service/C-3/DNS", dictionary({{"InterfaceName", "en9"}}));
  put("State:/Network/Global/IPv4", dictionary({{"InterfaceName", "en9"}}));
  Result<Texts> keys = list_service_ipv4_states();
  ASSERT_TRUE(keys);
  // B-2 was stored before A-1, yet the listing gives A-1 first, and so A-1 is the match for en0.
  EXPECT_EQ(*keys, (Texts{"State:/Network/Service/A-1/IPv4", "State:/Network/Service/B-2/IPv4",
                          "State:/Network/Service/C-3/IPv4"}));
  EXPECT_EQ(find_service_by_interface(*keys, "en0"), "A-1");
  // With the keys swapped the answer changes: the caller's order decides between two services on
  // one interface.
  EXPECT_EQ(find_service_by_interface({"State:/Network/Service/B-2/IPv4", "State:/Network/Service/A-1/IPv4"}, "en0"), "B-2");
  EXPECT_EQ(find_service_by_interface(*keys, "utun4"), "C-3");
  EXPECT_EQ(find_service_by_interface(*keys, "en9"), std::nullopt);
  // A key that was never stored is skipped like one that vanished after listing.
  EXPECT_EQ(find_service_by_interface({"State:/Network/Service/Gone/IPv4"}, "en0"), std::nullopt);
}

TEST(StringArrayField, KeepsOnlyStringsOfADictionarysArray) {
  const plist::Value mixed = dictionary({{"ServerAddresses", plist::Array{"10.0.0.53", 7, "10.0.0.54"}}});
  EXPECT_EQ(string_array_field(mixed, "ServerAddresses"), (Texts{"10.0.0.53", "10.0.0.54"}));
  EXPECT_EQ(string_array_field(std::nullopt, "ServerAddresses"), Texts{});
  // Here the top value is an array, not a dictionary; in the next check the field exists but holds
  // a string.
  EXPECT_EQ(string_array_field(plist::Value(plist::Array{"10.0.0.53"}), "ServerAddresses"), Texts{});
  EXPECT_EQ(string_array_field(dictionary({{"ServerAddresses", "10.0.0.53"}}), "ServerAddresses"), Texts{});
}

TEST(ClassifyInterface, KnowsWifiAndEthernetExactly) {
  EXPECT_EQ(classify_interface("IEEE80211", "AirPort"), Medium::Wifi);
  EXPECT_EQ(classify_interface("IEEE80211", "Wi-Fi"), Medium::Wifi);
  EXPECT_EQ(classify_interface("Ethernet", "AirPort"), Medium::Wifi);
  EXPECT_EQ(classify_interface("Ethernet", "Ethernet"), Medium::Ethernet);
  EXPECT_EQ(classify_interface("IEEE80211", "Ethernet"), std::nullopt);
  // Differs from the accepted pair only in the case of one letter.
  EXPECT_EQ(classify_interface("ethernet", "Ethernet"), std::nullopt);
  EXPECT_EQ(classify_interface("PPP", "Modem"), std::nullopt);
}

}  // namespace
}  // namespace brivel::network
