/*
 * Turns argv into one flat list of steps in a single pass. readOptions handles operands and the
 * "--" marker itself and hands every other argument to splitOption, which looks names up in the
 * table and reports through wantsNext whether a value is still to come. Only readOptions moves on
 * to that next argument, since splitOption sees just its own.
 */
#include "support/option_reader.h"

#include <cstring>

namespace qx {

namespace {

/// The long option named by arg up to its "=" (or its end); null when none.
const OptionSpec* findLong(const OptionTable& table, const char* arg, size_t nameLength) {
  // The length is compared first because arg may run on past the name: "--job" (5) must not match
  // "--jobs" (6).
  for (const OptionSpec& option : table.options)
    if (option.longName != nullptr && std::strlen(option.longName) == nameLength &&
        std::strncmp(option.longName, arg, nameLength) == 0)
      return &option;
  return nullptr;
}

const OptionSpec* findShort(const OptionTable& table, char letter) {
  for (const OptionSpec& option : table.options)
    if (option.shortName != nullptr && option.shortName[1] == letter) return &option;
  return nullptr;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

/// The steps one argument that starts with "-" (and is not "-" or "--")
/// holds; *wantsNext when the last of them takes the next argument.
std::vector<OptionStep> splitOption(const OptionTable& table, const char* arg, int index, bool* wantsNext) {
  // Returned in place of steps already gathered, so "-qx" with an unknown x yields no step for q.
  const std::vector<OptionStep> unknown{{OptionStep::Kind::kUnknown, -1, arg, nullptr, index}};
  *wantsNext = false;
  if (arg[1] == '-') {
    // For "--jobs=4" the name is 6 characters and the value "4"; "--report=" gives an empty value,
    // not null.
    const char* equals = std::strchr(arg, '=');
    const size_t nameLength = equals != nullptr ? static_cast<size_t>(equals - arg) : std::strlen(arg);
    const OptionSpec* option = findLong(table, arg, nameLength);
    if (option == nullptr || (equals != nullptr && !option->takesValue)) return unknown;
    *wantsNext = option->takesValue && equals == nullptr;
    return {{OptionStep::Kind::kOption, option->id, option->longName, equals != nullptr ? equals + 1 : nullptr,
             index}};
  }
  std::vector<OptionStep> steps;
  for (const char* letter = arg + 1; *letter != '\0'; ++letter) {
    const OptionSpec* option = findShort(table, *letter);
    if (option == nullptr) return unknown;
    if (!option->takesValue) {
      steps.push_back({OptionStep::Kind::kOption, option->id, option->shortName, nullptr, index});
      continue;
    }
    const char* rest = letter + 1;
    // Leaves before *wantsNext can be set, so an unknown argument never consumes the one after it.
    if (*rest != '\0' && table.glued == GluedValue::kDigits && !isDigit(*rest)) return unknown;
    *wantsNext = *rest == '\0';
    steps.push_back({OptionStep::Kind::kOption, option->id, option->shortName, *rest != '\0' ? rest : nullptr, index});
    break;
  }
  return steps;
}

}  // namespace

std::vector<OptionStep> readOptions(int argc, const char* const* argv, const OptionTable& table) {
  std::vector<OptionStep> steps;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    // An empty argument is an operand too, settled before arg[1] is read.
    if (optionsEnded || arg[0] != '-' || arg[1] == '\0') {
      steps.push_back({OptionStep::Kind::kOperand, -1, arg, arg, i});
      continue;
    }
    if (std::strcmp(arg, "--") == 0) {
      optionsEnded = true;
      continue;
    }
    bool wantsNext = false;
    std::vector<OptionStep> held = splitOption(table, arg, i, &wantsNext);
    // held is never empty here, as wantsNext is set only along with an option step. The value is
    // taken unexamined, so in "-j -- -q" the "--" is j's value and -q is still an option.
    if (wantsNext && i + 1 < argc) held.back().value = argv[++i];
    steps.insert(steps.end(), held.begin(), held.end());
  }
  return steps;
}

std::string badValueMessage(std::string_view name, std::string_view what, std::string_view escapedValue) {
  std::string message = "option ";
  message.append(name).append(" needs ").append(what).append(", not \"").append(escapedValue).append("\"");
  return message;
}

}  // namespace qx
