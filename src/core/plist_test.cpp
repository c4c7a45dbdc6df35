/*
 * Runs property lists through the whole round: XML in, values looked up, XML or JSON out, and back
 * again. One shared document feeds the reading and writing tests, so a change to it shows in both.
 * The other tests cover input that must be refused with one fixed message, and the JSON form as
 * records read and write it.
 */
#include "core/plist.h"

#include <gtest/gtest.h>

#include <string>

namespace brivel::plist {
namespace {

// Eight keys, one for each kind a value can hold, so both tests that use it cover the full set.
// The escaped ampersand and the negative integer are there to show that text is unescaped and
// signs survive.
constexpr std::string_view kDns = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>ServerAddresses</key>
	<array>
		<string>10.0.0.53</string>
		<string>10.0.1.53</string>
	</array>
	<key>DomainName</key>
	<string>corp.lan &amp; co</string>
	<key>Port</key>
	<integer>-53</integer>
	<key>Enabled</key>
	<true/>
	<key>Weight</key>
	<real>1.5</real>
	<key>Stamp</key>
	<date>2024-01-02T03:04:05Z</date>
	<key>Blob</key>
	<data>
	AAH/
	</data>
	<key>Empty</key>
	<dict/>
</dict>
</plist>
)";

TEST(Plist, ReadsXmlKeepingDictionaryOrder) {
  Result<Value> v = parse(kDns);
  ASSERT_TRUE(v) << v.error().display();
  // The reference points into v, which must stay alive and unchanged while d is used.
  const Dictionary& d = *v->as_dictionary();
  ASSERT_EQ(d.size(), 8u);
  EXPECT_EQ(d[0].first, "ServerAddresses");
  EXPECT_EQ(d[1].first, "DomainName");
  EXPECT_EQ(d[7].first, "Empty");
  EXPECT_EQ(*v->find("DomainName")->as_string(), "corp.lan & co");
  EXPECT_EQ(v->find("Port")->as_integer(), -53);
  EXPECT_EQ(v->find("Weight")->as_real(), 1.5);
  // Base64 AAH/ is the six-bit groups 0, 0, 7 and 63, which regroup into the bytes 00 01 FF.
  EXPECT_EQ(*v->find("Blob")->as_data(), (Data{0x00, 0x01, 0xFF}));
  EXPECT_EQ(json::write_compact(to_json(*v)),
            R"({"ServerAddresses":["10.0.0.53","10.0.1.53"],"DomainName":"corp.lan & co","Port":-53,)"
            R"("Enabled":true,"Weight":1.5,"Stamp":"2024-01-02T03:04:05Z","Blob":[0,1,255],"Empty":{}})");
}

TEST(Plist, XmlWriteReadsBackEqual) {
  Result<Value> v = parse(kDns);
  ASSERT_TRUE(v);
  Result<std::string> xml = write_xml(*v);
  ASSERT_TRUE(xml);
  EXPECT_NE(xml->find("<key>ServerAddresses</key>"), std::string::npos);
  // Position in the text stands for order: the first key of the source must still come before the
  // second after writing.
  EXPECT_LT(xml->find("ServerAddresses"), xml->find("DomainName"));
  EXPECT_EQ(parse(*xml), *v);
}

TEST(Plist, RefusesBrokenAndTooDeepInput) {
  // The cases holding a NUL pass their length (38 and 63 bytes) because a plain literal would end
  // at the NUL and lose the rest.
  const std::string cases[] = {
      "", "not a plist", "<plist><dict><key>a</key><string>x</string></plist>",
      // A NUL inside a text (libplist aborts on copying one out) and bytes that are not UTF-8.
      std::string("<plist><string>Ra\0tio</string></plist>", 38),
      std::string("<plist><dict><key>Ra\0tio</key><string>x</string></dict></plist>", 63),
      "<plist><string>\xff\xfe</string></plist>",
      "<plist version=\"1.0\">" + std::string(200 * 7, ' ').replace(0, 0, [] {
        std::string s;
        // 200 levels exceed the 128 that the parser accepts.
        for (int i = 0; i < 200; ++i) s += "<array>";
        return s;
      }()) + "</plist>",
  };
  for (const std::string& text : cases) {
    Result<Value> v = parse(text);
    ASSERT_FALSE(v) << text.substr(0, 60);
    // Every cause gives the same message, so callers cannot tell an empty input from a broken one
    // by its text.
    EXPECT_EQ(v.error().display(), "Не удалось прочитать список свойств");
  }
}

TEST(Plist, JsonFormInRecords) {
  Result<Value> dns = json::read_record<Value>(R"({"ServerAddresses": ["10.0.0.53"], "Order": 2, "Ratio": 0.5, "On": false})");
  ASSERT_TRUE(dns) << dns.error().display();
  EXPECT_EQ(dns->find("Order")->as_integer(), 2);
  EXPECT_EQ(dns->find("Ratio")->as_real(), 0.5);
  EXPECT_EQ(json::write_record_compact(*dns), R"({"ServerAddresses":["10.0.0.53"],"Order":2,"Ratio":0.5,"On":false})");
  // Null is accepted here because the optional takes it as absent; the value inside would refuse
  // it.
  Result<std::optional<Value>> none = json::read_record<std::optional<Value>>("null");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // Null is refused inside a nested array too, not just at the top.
  Result<Value> bad = json::read_record<Value>(R"({"a": [1, null]})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "invalid type: null, expected a property-list value at line 1 column 16");
}

}  // namespace
}  // namespace brivel::plist
