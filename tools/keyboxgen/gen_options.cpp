#include "gen_options.h"

#include <string_view>

#include "support/escape.h"
#include "support/option_reader.h"

namespace qx::gen {

const char kGenUsage[] =
    "usage: keyboxgen --count N [--output FILE] [--crlf] [--indent N] [--pool N] [-j N]\n"
    "Writes a keybox data file of N keyboxes made with fresh test-only keys.\n"
    "  --count N      number of keyboxes (0 to 2147483647)\n"
    "  --output FILE  write to FILE instead of standard output\n"
    "  --crlf         end lines with carriage return and line feed\n"
    "  --indent N     spaces per nesting level, 0 to 16 (default 2)\n"
    "  --pool N       key pairs per algorithm the keyboxes share, 1 to 256 (default 8)\n"
    "  -j, --jobs N   threads that make keys, 1 to 256 (default: the CPUs, at most 16);\n"
    "                 the document is written in order whatever the number\n"
    "  --version, -V  print the version and exit\n";

namespace {

enum Option { kHelp, kVersion, kCrlf, kCount, kOutput, kIndent, kPool, kJobs };

constexpr OptionSpec kOptions[] = {
    {"-h", "--help", kHelp, false},        {"-V", "--version", kVersion, false},
    {nullptr, "--crlf", kCrlf, false},     {nullptr, "--count", kCount, true},
    {nullptr, "--output", kOutput, true},  {nullptr, "--indent", kIndent, true},
    {nullptr, "--pool", kPool, true},      {"-j", "--jobs", kJobs, true},
};

// Digits only: no sign, no spaces, nothing after them.
bool parseNumber(std::string_view text, uint32_t min, uint32_t max, uint32_t* value) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n < min || n > max) return false;
  *value = static_cast<uint32_t>(n);
  return true;
}

bool numberOption(const OptionStep& step, uint32_t min, uint32_t max, uint32_t* out, std::string* error) {
  if (parseNumber(step.value, min, max, out)) return true;
  *error = badValueMessage(step.name, "a whole number from " + std::to_string(min) + " to " + std::to_string(max),
                           escapeControlChars(step.value));
  return false;
}

/// Takes one step into *options; false with the message when it is a mistake.
bool take(const OptionStep& step, GenOptions* options, std::string* error) {
  if (step.kind != OptionStep::Kind::kOption) {
    // keyboxgen reads no file: an operand is as unknown as a misspelt option.
    *error = "unknown option " + escapeControlChars(step.name);
    return false;
  }
  const bool valued = step.id != kHelp && step.id != kVersion && step.id != kCrlf;
  if (valued && step.value == nullptr) {
    *error = "option " + std::string(step.name) + " needs a value";
    return false;
  }
  switch (step.id) {
    case kHelp: options->help = true; return true;
    case kVersion: options->version = true; return true;
    case kCrlf: options->style.crlf = true; return true;
    case kCount: return (options->haveCount = numberOption(step, 0, kMaxCount, &options->count, error));
    case kIndent: return numberOption(step, 0, kMaxIndent, &options->style.indent, error);
    case kPool: return numberOption(step, 1, kMaxPoolSize, &options->poolSize, error);
    case kJobs: {
      int jobs = 0;
      if (!parseJobCount(step.value, &jobs)) {
        *error = badValueMessage(step.name, "a whole number from 1 to " + std::to_string(kMaxJobs),
                                 escapeControlChars(step.value));
        return false;
      }
      options->jobs = static_cast<uint32_t>(jobs);
      return true;
    }
    default:  // kOutput
      if (step.value[0] == '\0') {
        *error = "option --output needs a file name";
        return false;
      }
      options->output = step.value;
      return true;
  }
}

}  // namespace

bool parseGenArgs(int argc, const char* const* argv, GenOptions* options, std::string* error) {
  // A glued value is a number ("-j4"): "-json" is an unknown option, not "-j son".
  for (const OptionStep& step : readOptions(argc, argv, {kOptions, GluedValue::kDigits})) {
    if (!take(step, options, error)) return false;
    if (options->help || options->version) return true;
  }
  if (!options->haveCount) {
    *error = "option --count is required";
    return false;
  }
  return true;
}

}  // namespace qx::gen
