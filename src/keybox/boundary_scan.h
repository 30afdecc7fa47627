// Where a keybox document can be cut into pieces that parse on their own.
#ifndef QX_KEYBOX_BOUNDARY_SCAN_H_
#define QX_KEYBOX_BOUNDARY_SCAN_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qx {

/// A place to cut the document: a Keybox start tag that is a child of the
/// root element, other than the first such child.
struct Boundary {
  size_t offset;       // of the tag's '<', in the bytes given to scan
  int64_t keyboxesBefore;  // Keybox start tags (at any depth) before it
};

/// A tokenizer of tag structure only, fast enough to run ahead of several
/// parsers: start, end and empty-element tags (a '>' inside a quoted
/// attribute value ends none), comments, CDATA sections and processing
/// instructions, and the root element's name. It reads the document's
/// bytes in order, as they arrive, and notes every Boundary. For a
/// well-formed document the boundaries are exact; for any other the pieces
/// cut there fail to parse, and whoever cuts reads that part whole. What it
/// cannot place it does not guess: markup declarations (`<!DOCTYPE`, any
/// `<!` that is neither a comment nor a CDATA section) and an encoding other
/// than UTF-8 mean the document is read by one parser alone (kWhole when met
/// before the root element, kStop after it: no more cuts from there).
class BoundaryScan {
 public:
  enum class State : uint8_t { kGoing, kWhole, kStop };

  /// Scans data[0, size) on from where the last call stopped: every whole
  /// token. The bytes before the last call's stop must be the same.
  void scan(const char* data, size_t size);
  /// The bytes before offset are dropped, and a boundary at offset with
  /// them: positions count from it from now on.
  void rebase(size_t offset);

  State state() const { return state_; }
  /// The boundaries found, in order, positions as for scan.
  std::vector<Boundary>& boundaries() { return boundaries_; }
  const std::string& rootName() const { return rootName_; }
  /// Where the scan stands: the first byte of a token not yet whole.
  size_t position() const { return pos_; }
  /// Keybox start tags (at any depth) scanned so far.
  int64_t keyboxes() const { return keyboxes_; }

 private:
  /// The token at pos_; false when it is not whole in data yet.
  bool token(std::string_view data);
  bool prolog(std::string_view data);
  bool tag(std::string_view data);
  /// The declaration's encoding, when it names one, must be UTF-8.
  void checkDeclaration(std::string_view declaration);

  size_t pos_ = 0;
  bool started_ = false;  // past the byte order mark
  int depth_ = 0;
  bool rootOpen_ = false;
  int64_t keyboxes_ = 0;
  int64_t rootKeyboxes_ = 0;  // Keybox start tags that are children of the root
  std::string rootName_;
  State state_ = State::kGoing;
  std::vector<Boundary> boundaries_;
};

}  // namespace qx

#endif  // QX_KEYBOX_BOUNDARY_SCAN_H_
