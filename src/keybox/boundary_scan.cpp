#include "keybox/boundary_scan.h"

#include <algorithm>
#include <cstring>

namespace qx {

namespace {

constexpr std::string_view kComment = "<!--";
constexpr std::string_view kCdata = "<![CDATA[";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

/// Whether rest is too short to tell whether it starts with what.
bool mayStillBe(std::string_view rest, std::string_view what) {
  return rest.size() < what.size() && what.substr(0, rest.size()) == rest;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

}  // namespace

void BoundaryScan::scan(const char* data, size_t size) {
  const std::string_view d(data, size);
  if (!started_) {
    if (size < 3) return;  // a byte order mark may still come
    if (d.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    started_ = true;
    // UTF-16 or UCS-4 (a mark or a zero byte), or not XML at all: expat's
    // own guess decides, which the pieces would not share.
    if (pos_ < size && d[pos_] != '<' && !isBlank(d[pos_])) state_ = State::kWhole;
  }
  while (state_ == State::kGoing && pos_ < size && token(d)) {
  }
}

void BoundaryScan::rebase(size_t offset) {
  pos_ -= offset;
  auto kept = std::find_if(boundaries_.begin(), boundaries_.end(), [&](const Boundary& b) { return b.offset > offset; });
  boundaries_.erase(boundaries_.begin(), kept);
  for (Boundary& b : boundaries_) b.offset -= offset;
}

bool BoundaryScan::token(std::string_view d) {
  if (d[pos_] != '<') {
    if (!rootOpen_) {
      // Before the root only blanks may stand between markup; anything else
      // is an error that the one parser names.
      if (!isBlank(d[pos_])) state_ = State::kWhole;
      ++pos_;
      return true;
    }
    const void* next = std::memchr(d.data() + pos_, '<', d.size() - pos_);
    pos_ = next != nullptr ? static_cast<size_t>(static_cast<const char*>(next) - d.data()) : d.size();
    return next != nullptr;
  }
  if (pos_ + 1 >= d.size()) return false;
  const std::string_view rest = d.substr(pos_);
  const State unplaced = rootName_.empty() ? State::kWhole : State::kStop;
  if (rest[1] == '!') {
    if (mayStillBe(rest, kComment) || mayStillBe(rest, kCdata)) return false;
    std::string_view close;
    if (rest.substr(0, kComment.size()) == kComment) {
      close = "-->";
    } else if (rest.substr(0, kCdata.size()) == kCdata && rootOpen_) {
      close = "]]>";
    } else {
      state_ = unplaced;  // a markup declaration: the document type's, or an error
      return false;
    }
    const size_t end = d.find(close, pos_ + 4);
    if (end == std::string_view::npos) return false;
    pos_ = end + close.size();
    return true;
  }
  if (rest[1] == '?') {
    const size_t end = d.find("?>", pos_ + 2);
    if (end == std::string_view::npos) return false;
    if (rootName_.empty() && d.substr(pos_, 5) == "<?xml" && end > pos_ + 5 && isBlank(d[pos_ + 5])) {
      checkDeclaration(d.substr(pos_, end - pos_));
    }
    pos_ = end + 2;
    return true;
  }
  return tag(d);
}

bool BoundaryScan::tag(std::string_view d) {
  size_t p = pos_ + 1;
  const bool endTag = d[p] == '/';
  if (endTag) ++p;
  const size_t nameStart = p;
  while (p < d.size() && !isBlank(d[p]) && d[p] != '/' && d[p] != '>') ++p;
  if (p >= d.size()) return false;
  const std::string_view name = d.substr(nameStart, p - nameStart);
  while (p < d.size() && d[p] != '>') {
    if (d[p] == '"' || d[p] == '\'') {
      const size_t close = d.find(d[p], p + 1);
      if (close == std::string_view::npos) return false;
      p = close;
    }
    ++p;
  }
  if (p >= d.size()) return false;
  if (name.empty()) {
    state_ = rootName_.empty() ? State::kWhole : State::kStop;
    return false;
  }
  const bool emptyElement = !endTag && d[p - 1] == '/';
  if (endTag) {
    if (--depth_ <= 0) state_ = State::kStop;  // the root has ended: only its epilogue is left
  } else if (!rootOpen_) {
    if (!rootName_.empty() || emptyElement) {
      state_ = State::kStop;  // a second root, or one with nothing in it: nothing to cut
    } else {
      rootName_.assign(name);
      rootOpen_ = true;
      depth_ = 1;
      if (name == "Keybox") ++keyboxes_;
    }
  } else {
    if (name == "Keybox") {
      if (depth_ == 1 && rootKeyboxes_++ > 0) boundaries_.push_back({pos_, keyboxes_});
      ++keyboxes_;
    }
    if (!emptyElement) ++depth_;
  }
  pos_ = p + 1;
  return true;
}

void BoundaryScan::checkDeclaration(std::string_view declaration) {
  const size_t at = declaration.find("encoding");
  if (at == std::string_view::npos) return;
  size_t p = at + 8;
  while (p < declaration.size() && isBlank(declaration[p])) ++p;
  if (p < declaration.size() && declaration[p] == '=') ++p;
  while (p < declaration.size() && isBlank(declaration[p])) ++p;
  if (p >= declaration.size() || (declaration[p] != '"' && declaration[p] != '\'')) {
    state_ = State::kWhole;
    return;
  }
  const size_t close = declaration.find(declaration[p], p + 1);
  if (close == std::string_view::npos || lowered(declaration.substr(p + 1, close - p - 1)) != "utf-8") {
    state_ = State::kWhole;
  }
}

}  // namespace qx
