#include "gen_options.h"

#include <string_view>

#include "support/escape.h"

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

bool numberOption(std::string_view name, std::string_view value, uint32_t min, uint32_t max, uint32_t* out,
                  std::string* error) {
  if (parseNumber(value, min, max, out)) return true;
  *error = "option " + std::string(name) + " needs a number from " + std::to_string(min) + " to " +
           std::to_string(max) + ", not '" + escapeControlChars(value) + "'";
  return false;
}

}  // namespace

bool parseGenArgs(int argc, const char* const* argv, GenOptions* options, std::string* error) {
  for (int i = 0; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      options->help = true;
      return true;
    }
    if (arg == "--version" || arg == "-V") {
      options->version = true;
      return true;
    }
    if (arg == "--crlf") {
      options->style.crlf = true;
      continue;
    }
    // -jN carries its value glued on; every long option may take it after '='.
    const bool shortJobs = arg.rfind("-j", 0) == 0;
    std::string_view name = shortJobs ? arg.substr(0, 2) : arg.substr(0, arg.find('='));
    if (name != "--count" && name != "--output" && name != "--indent" && name != "--pool" && name != "--jobs" &&
        name != "-j") {
      *error = "unknown option '" + escapeControlChars(arg) + "'";
      return false;
    }
    std::string_view value;
    if (name.size() < arg.size()) {
      value = arg.substr(shortJobs ? 2 : name.size() + 1);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      *error = "option " + std::string(name) + " needs a value";
      return false;
    }
    if (name == "--count") {
      if (!numberOption(name, value, 0, kMaxCount, &options->count, error)) return false;
      options->haveCount = true;
    } else if (name == "--indent") {
      if (!numberOption(name, value, 0, kMaxIndent, &options->style.indent, error)) return false;
    } else if (name == "--pool") {
      if (!numberOption(name, value, 1, kMaxPoolSize, &options->poolSize, error)) return false;
    } else if (name == "--jobs" || name == "-j") {
      int jobs = 0;
      if (!parseJobCount(value, &jobs)) {
        *error = "option " + std::string(name) + " needs a number from 1 to " + std::to_string(kMaxJobs) + ", not '" +
                 escapeControlChars(value) + "'";
        return false;
      }
      options->jobs = static_cast<uint32_t>(jobs);
    } else if (value.empty()) {
      *error = "option --output needs a file name";
      return false;
    } else {
      options->output = value;
    }
  }
  if (!options->haveCount) {
    *error = "option --count is required";
    return false;
  }
  return true;
}

}  // namespace qx::gen
