#include "inspect/json_layout.h"

#include <string>

#include "support/json_text.h"

namespace qx {

void JsonLayout::newLine(size_t depth) {
  out_ += '\n';
  out_.append(indent_ + 2 * depth, ' ');
}

void JsonLayout::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (levels_.empty()) {
    out_.append(indent_, ' ');
    return;
  }
  Level& level = levels_.back();
  if (level.any) out_ += ',';
  level.any = true;
  newLine(levels_.size());
}

void JsonLayout::begin(char bracket, bool object) {
  beforeValue();
  out_ += bracket;
  levels_.push_back({object});
}

void JsonLayout::end(char bracket) {
  const bool any = levels_.back().any;
  levels_.pop_back();
  if (any) newLine(levels_.size());  // an empty one is "{}" or "[]"
  out_ += bracket;
}

void JsonLayout::key(std::string_view name) {
  Level& level = levels_.back();
  if (level.any) out_ += ',';
  level.any = true;
  newLine(levels_.size());
  quoted(name);
  out_ += ": ";
  afterKey_ = true;
}

void JsonLayout::string(std::string_view text) {
  beforeValue();
  quoted(text);
}

void JsonLayout::quoted(std::string_view text) { appendJsonString(&out_, text); }

void JsonLayout::boolean(bool value) {
  beforeValue();
  out_ += value ? "true" : "false";
}

void JsonLayout::null() {
  beforeValue();
  out_ += "null";
}

void JsonLayout::number(uint64_t value) {
  beforeValue();
  out_ += std::to_string(value);
}

void JsonLayout::number(int64_t value) {
  beforeValue();
  out_ += std::to_string(value);
}

}  // namespace qx
