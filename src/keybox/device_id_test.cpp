#include "keybox/device_id.h"

#include <gtest/gtest.h>

#include <string>

namespace qx {
namespace {

TEST(DeviceId, RulesInOrder) {
  const struct {
    std::string id;
    std::string problem;  // empty: a fine identifier
  } cases[] = {
      {"qx-example-0001", ""},
      {std::string(32, 'a'), ""},
      {"Ger\xc3\xa4t-7", ""},     // UTF-8 beyond ASCII is fine
      {"a b\xc2\xa0" "c", ""},    // spaces too, the no-break space included
      {"", "no device identifier"},
      {std::string(33, 'a'), "device identifier is 33 bytes; at most 32 fit"},
      {std::string(40, '\n'), "device identifier is 40 bytes; at most 32 fit"},  // length first
      {"AB\nCD", "device identifier has the control character U+000A at byte 3"},
      {"\rX", "device identifier has the control character U+000D at byte 1"},
      {"tab\there", "device identifier has the control character U+0009 at byte 4"},
      {std::string("nul\0", 4), "device identifier has the control character U+0000 at byte 4"},
      {"del\x7f", "device identifier has the control character U+007F at byte 4"},
      {"\xc3\xa4\xc2\x85", "device identifier has the control character U+0085 at byte 3"},
      {"x\xc2\x9f", "device identifier has the control character U+009F at byte 2"},
      {"a\n/b", "device identifier has the control character U+000A at byte 2"},  // before '/'
      {"../x", "device identifier contains '/'"},
      {"/", "device identifier contains '/'"},
  };
  for (const auto& c : cases) EXPECT_EQ(deviceIdProblem(c.id), c.problem) << testing::PrintToString(c.id);
}

TEST(DeviceId, SecondValueMustRepeatTheFirst) {
  EXPECT_EQ(secondDeviceIdProblem("ABCDEFGH", "ABCDEFGH"), "");
  EXPECT_EQ(secondDeviceIdProblem("ABCDEFGH", "XY"), "a second device identifier \"XY\" differs from \"ABCDEFGH\"");
  EXPECT_EQ(secondDeviceIdProblem("ABC", "ABCD"), "a second device identifier \"ABCD\" differs from \"ABC\"");
  EXPECT_EQ(secondDeviceIdProblem("", "X"), "a second device identifier \"X\" differs from \"\"");
  // Both values are quoted; neither may put a line break into the message.
  EXPECT_EQ(secondDeviceIdProblem("A\nB", "C\rD"), "a second device identifier \"C\\x0dD\" differs from \"A\\x0aB\"");
}

}  // namespace
}  // namespace qx
