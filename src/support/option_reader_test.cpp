#include "support/option_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qx {
namespace {

enum { kQuiet, kJobs, kHelp, kReport };

constexpr OptionSpec kTable[] = {
    {"-q", "--quiet", kQuiet, false},
    {"-j", "--jobs", kJobs, true},
    {"-h", nullptr, kHelp, false},
    {nullptr, "--report", kReport, true},
};

/// A step as one line: "name=value@index" for an option, "?arg" for an
/// unknown one, "arg" for an operand; "name@index" when there is no value.
std::string show(const OptionStep& step) {
  switch (step.kind) {
    case OptionStep::Kind::kUnknown: return "?" + std::string(step.name);
    case OptionStep::Kind::kOperand: return step.name;
    default: break;
  }
  std::string text = step.name;
  if (step.value != nullptr) text += "=" + std::string(step.value);
  return text + "@" + std::to_string(step.index);
}

std::vector<std::string> read(std::vector<const char*> args, GluedValue glued) {
  args.insert(args.begin(), "tool");
  std::vector<std::string> shown;
  for (const OptionStep& step : readOptions(static_cast<int>(args.size()), args.data(), {kTable, glued}))
    shown.push_back(show(step));
  return shown;
}

TEST(OptionReader, ReadsLongShortGroupedAndOperands) {
  struct Case {
    std::vector<const char*> args;
    std::vector<std::string> rest;    // the steps with glued values taken whole
    std::vector<std::string> digits;  // the same under GluedValue::kDigits; empty: as rest
  };
  const Case cases[] = {
      {{"--quiet", "--jobs=4", "--jobs", "5", "a"}, {"--quiet@1", "--jobs=4@2", "--jobs=5@3", "a"}, {}},
      {{"-qj4", "-qj", "7"}, {"-q@1", "-j=4@1", "-q@2", "-j=7@2"}, {}},
      {{"-hq"}, {"-h@1", "-q@1"}, {}},
      // A short option's value may be anything the rule allows, an option's name included.
      {{"-j", "--quiet"}, {"-j=--quiet@1"}, {}},
      {{"-json"}, {"-j=son@1"}, {"?-json"}},
      {{"-qjx"}, {"-q@1", "-j=x@1"}, {"?-qjx"}},
      {{"-j=4"}, {"-j==4@1"}, {"?-j=4"}},
      {{"-j4x"}, {"-j=4x@1"}, {}},
      // No value left: the tool says the value is missing.
      {{"--jobs"}, {"--jobs@1"}, {}},
      {{"a", "-j"}, {"a", "-j@2"}, {}},
      {{"--report="}, {"--report=@1"}, {}},
      // No abbreviations, no value for a flag, one unknown letter spoils its group.
      {{"--job=2", "--quiet=yes", "--quietly", "-qx", "--"}, {"?--job=2", "?--quiet=yes", "?--quietly", "?-qx"}, {}},
      {{"--report", "-", "-", "x"}, {"--report=-@1", "-", "x"}, {}},
      // After "--" every argument is an operand, "--" and options too.
      {{"--", "-q", "--", "-"}, {"-q", "--", "-"}, {}},
      {{"-j", "--", "-q"}, {"-j=--@1", "-q@3"}, {}},
      {{"-\x1b[2J"}, {"?-\x1b[2J"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::vector<std::string>(c.args.begin(), c.args.end())));
    EXPECT_EQ(read(c.args, GluedValue::kRest), c.rest);
    EXPECT_EQ(read(c.args, GluedValue::kDigits), c.digits.empty() ? c.rest : c.digits);
  }
}

TEST(OptionReader, BadValueMessageHasOneForm) {
  EXPECT_EQ(badValueMessage("-j", "a whole number from 1 to 256", "0"),
            "option -j needs a whole number from 1 to 256, not \"0\"");
}

}  // namespace
}  // namespace qx
