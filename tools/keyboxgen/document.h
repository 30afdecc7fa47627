// The text of a keybox data file: the head with the declared count, one
// Keybox element per device, and the tail.
#ifndef QX_TOOLS_KEYBOXGEN_DOCUMENT_H_
#define QX_TOOLS_KEYBOXGEN_DOCUMENT_H_

#include <cstdint>
#include <string>

#include "batch.h"

namespace qx::gen {

inline constexpr uint32_t kDefaultIndent = 2;
inline constexpr uint32_t kMaxIndent = 16;

/// How the document's lines are laid out: the line end ("\n", or "\r\n" with
/// crlf) and the spaces per nesting level. PEM lines are indented like the
/// element content they are, as hand-edited files often have them; readers
/// trim the indentation away.
struct LineStyle {
  bool crlf = false;
  uint32_t indent = kDefaultIndent;
};

/// Appends the declaration, the root start tag and NumberOfKeyboxes, whose
/// count stands on the same line as its tags.
void appendDocumentHead(const LineStyle& style, uint64_t count, std::string* out);

/// Appends one Keybox element: the "ecdsa" key, then the "rsa" key, each
/// with its private key and its three certificates (device, intermediate,
/// root).
void appendKeybox(const LineStyle& style, const GeneratedKeybox& keybox, std::string* out);

/// Appends the root end tag.
void appendDocumentTail(const LineStyle& style, std::string* out);

}  // namespace qx::gen

#endif  // QX_TOOLS_KEYBOXGEN_DOCUMENT_H_
