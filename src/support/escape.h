// Showing outside text (identifiers from a document, file names from the
// command line) in a message line without letting it act on the terminal.
#ifndef QX_SUPPORT_ESCAPE_H_
#define QX_SUPPORT_ESCAPE_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace qx {

/// The length of the control character that starts at text[i]: 1 for C0
/// (0x00 to 0x1F) and DEL (0x7F), 2 for a C1 control written in UTF-8
/// (U+0080 to U+009F, the bytes C2 80 to C2 9F), 0 when text[i] starts
/// anything else. A terminal acts on these instead of showing them.
size_t controlCharLength(std::string_view text, size_t i);

/// The length of the well-formed UTF-8 character that starts at text[i] (1
/// to 4; RFC 3629: the shortest form only, no surrogates, nothing above
/// U+10FFFF), or 0 when none starts there (or i is past the end).
size_t utf8CharLength(std::string_view text, size_t i);

/// The one escape rule for outside text in a line a tool prints: text with
/// every control character (controlCharLength), every byte that is not part
/// of well-formed UTF-8 (a Latin-1 terminal takes 0x80 to 0x9F as C1
/// controls) and the backslash written as \xNN and \\, so that the result is
/// one line of printable UTF-8 and tells apart any two texts. Printable ASCII
/// and well-formed UTF-8 characters stay as they are. JSON has its own form
/// (support/json_text.h): no \xNN there, and C1 controls are plain text in a
/// JSON string.
std::string escapeControlChars(std::string_view text);

/// The same rule with every byte outside printable ASCII written as \xNN,
/// UTF-8 characters too: qxinspect shows the exact bytes of a key file and
/// of its name, whatever the terminal's character set.
std::string escapeToAscii(std::string_view text);

}  // namespace qx

#endif  // QX_SUPPORT_ESCAPE_H_
