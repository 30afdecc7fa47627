#include "keybox/text_lines.h"

#include <cstring>

namespace qx {

char* strTrim(char* text) {
  const std::string_view kept = trimBlanks(text);
  std::memmove(text, kept.data(), kept.size());
  text[kept.size()] = '\0';
  return text;
}

}  // namespace qx
