/*
 * Checks UsbSelector parsing of "usb:vendor:product[:serial]" text and FindUsbTty's lookup of a
 * tty in a fake sys and dev tree built by FakeUsbTree. The parse table expects Names to be true
 * for every "usb:" text, even one that Parse rejects. Parse accepts only hex ids of one to four
 * digits and an optional serial that stays non-empty once its surrounding whitespace is trimmed.
 * The lookup tests plug and unplug fake devices to show that matching goes by ids and serial
 * rather than tty number, and that serial padding is ignored but inner spaces are not.
 */
#include "zentha_schema/transport/usb_selector.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/fake_usb_tree.h"

namespace zentha_schema::transport {
namespace {

using zentha_schema::testing::FakeUsbTree;

TEST(UsbSelector, ParsesWhatPortsShowsAndRefusesTheRest) {
  const struct {
    const char* text;
    bool names;  // meant as a selector
    // nullopt means Parse must reject the text.
    std::optional<UsbSelector> parsed;
  } kCases[] = {
      {"usb:1d6b:0104", true, UsbSelector{0x1d6b, 0x0104, ""}},
      {"usb:1D6B:104:A1B2", true, UsbSelector{0x1d6b, 0x0104, "A1B2"}},
      {"usb:0483:5740:serial:with:colons", true, UsbSelector{0x0483, 0x5740, "serial:with:colons"}},
      {"usb:", true, std::nullopt},
      {"usb:1d6b", true, std::nullopt},
      {"usb:1d6b:", true, std::nullopt},
      {"usb::0104", true, std::nullopt},
      {"usb:1d6b:0104:", true, std::nullopt},  // an empty serial number is a typo, not "any"
      {"usb:1d6b:0104: \t", true, std::nullopt},
      {"usb:1d6b:0104: A1 B2\t\n", true, UsbSelector{0x1d6b, 0x0104, "A1 B2"}},
      {"usb:12345:0104", true, std::nullopt},
      {"usb:0x1d:0104", true, std::nullopt},
      {"usb:-1:0104", true, std::nullopt},
      {"usb:1d6g:0104", true, std::nullopt},
      {"/dev/ttyACM0", false, std::nullopt},
      {"./usb:1d6b:0104", false, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(UsbSelector::Names(c.text), c.names);
    const std::optional<UsbSelector> parsed = UsbSelector::Parse(c.text);
    // Fields are compared only once both sides agree a value exists, because reading an empty
    // optional would be undefined.
    ASSERT_EQ(parsed.has_value(), c.parsed.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->vendor_id, c.parsed->vendor_id);
    EXPECT_EQ(parsed->product_id, c.parsed->product_id);
    EXPECT_EQ(parsed->serial, c.parsed->serial);
  }
}

TEST(FindUsbTty, FindsTheMatchingDeviceWhateverItsNumber) {
  FakeUsbTree tree;
  // A tty with no USB ids, which no selector in the table finds.
  tree.PlugUart("ttyS0");
  tree.Plug("ttyACM0", "1d6b", "0104", "FIRST");
  tree.Plug("ttyACM1", "1d6b", "0104", "SECOND");
  tree.Plug("ttyACM2", "0483", "5740", "");
  const struct {
    const char* selector;
    std::string found;  // under the fake /dev; empty: none
  } kCases[] = {
      {"usb:1d6b:0104:SECOND", "/ttyACM1"},
      {"usb:1d6b:0104:FIRST", "/ttyACM0"},
      {"usb:1d6b:0104", "/ttyACM0"},  // the first by name
      {"usb:483:5740", "/ttyACM2"},
      {"usb:0483:5740:ANY", ""},  // a device without a serial number matches none
      {"usb:1d6b:0105", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.selector);
    // Parse is dereferenced unchecked because every selector in this table is valid.
    const std::string found = FindUsbTty(*UsbSelector::Parse(c.selector), tree.sys(), tree.dev());
    // Expected paths are given relative to tree.dev(), which differs from one run to the next.
    EXPECT_EQ(found, c.found.empty() ? "" : tree.dev() + c.found);
  }

  tree.Unplug("ttyACM1");
  // The same ids and serial come back under a new tty number.
  tree.Plug("ttyACM3", "1d6b", "0104", "SECOND");
  EXPECT_EQ(FindUsbTty(*UsbSelector::Parse("usb:1d6b:0104:SECOND"), tree.sys(), tree.dev()),
            tree.dev() + "/ttyACM3")
      << "looked up afresh: the renumbered device is found";
  // A missing sys directory yields an empty result.
  EXPECT_EQ(FindUsbTty(*UsbSelector::Parse("usb:1d6b:0104"), tree.sys() + "/missing", tree.dev()), "");
}

TEST(FindUsbTty, ComparesSerialNumbersWithoutTheirPadding) {
  FakeUsbTree tree;
  // Written as the kernel writes a padded string descriptor: "A1B2 \n".
  tree.Plug("ttyACM0", "0483", "5740", "A1B2 ");
  // Padding can lead the serial too; "C3 D4" still matches after trimming.
  tree.Plug("ttyACM1", "0483", "5740", "\tC3 D4");
  const struct {
    const char* selector;
    std::string found;  // under the fake /dev; empty: none
  } kCases[] = {
      {"usb:0483:5740:A1B2", "/ttyACM0"},    // as `creader ports` shows it
      {"usb:0483:5740:A1B2 ", "/ttyACM0"},   // as the kernel wrote it
      {"usb:0483:5740:C3 D4", "/ttyACM1"},
      {"usb:0483:5740:A1B", ""},
      {"usb:0483:5740:C3D4", ""},  // inner spaces count
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.selector);
    const std::string found = FindUsbTty(*UsbSelector::Parse(c.selector), tree.sys(), tree.dev());
    EXPECT_EQ(found, c.found.empty() ? "" : tree.dev() + c.found);
  }
}

}  // namespace
}  // namespace zentha_schema::transport
