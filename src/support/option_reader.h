// The one reader of a tool's command line: a table of the tool's options in,
// the arguments as steps out, left to right. It prints nothing and judges no
// value: each tool takes the steps and says what is wrong in its own words.
#ifndef QX_SUPPORT_OPTION_READER_H_
#define QX_SUPPORT_OPTION_READER_H_

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qx {

/// One option of a tool: its short form ("-j", or null for none), its long
/// form ("--jobs", or null), the tool's own number for it, and whether it
/// takes a value.
struct OptionSpec {
  const char* shortName;
  const char* longName;
  int id;
  bool takesValue;
};

/// How a short option that takes a value treats the rest of its argument.
enum class GluedValue {
  /// The rest is the value, whatever it holds: "-j4", "-tkeybox", "-qj4".
  kRest,
  /// The rest is the value only when it starts with a digit ("-j4"); any
  /// other rest makes the whole argument an unknown option, so that "-json"
  /// is never read as "-j son".
  kDigits,
};

/// A tool's options and its rule for glued values.
struct OptionTable {
  std::span<const OptionSpec> options;
  GluedValue glued = GluedValue::kRest;
};

/// One option with its value, one unknown option, or one operand (an
/// argument that is no option: "-" is one, and every argument after "--").
struct OptionStep {
  enum class Kind { kOption, kUnknown, kOperand };
  Kind kind;
  int id;             // the OptionSpec's, for kOption; -1 otherwise
  const char* name;   // the option as a message shows it ("-j", "--jobs"); an
                      // unknown option's or an operand's whole argument
  const char* value;  // an option's value; null when it takes none or none
                      // was left (a missing value); an operand's argument
  int index;          // of its argument in argv
};

/// Reads argv[1..argc) into steps. A long option matches its whole name
/// (no abbreviations), takes its value after "=" or as the next argument,
/// and one that takes no value is unknown when given one. A group of short
/// options ("-qj4") is read letter by letter; the first that takes a value
/// ends the group, taking the rest (by table.glued) or the next argument. An
/// argument holding any letter that is not an option is one unknown option,
/// whole. Every argument is read, past any mistake: the tool stops where it
/// must. The pointers are into argv.
std::vector<OptionStep> readOptions(int argc, const char* const* argv, const OptionTable& table);

/// The one form of the message for a value an option cannot take:
/// `option NAME needs WHAT, not "VALUE"`, with escapedValue already escaped
/// by the tool's rule.
std::string badValueMessage(std::string_view name, std::string_view what, std::string_view escapedValue);

}  // namespace qx

#endif  // QX_SUPPORT_OPTION_READER_H_
