#ifndef QX_SUPPORT_JSON_TEXT_H_
#define QX_SUPPORT_JSON_TEXT_H_

#include <string>
#include <string_view>

namespace qx {

/// Appends bytes to *out as one JSON string, quotes included, so that the
/// result is valid UTF-8 and valid JSON whatever the bytes are: the one JSON
/// string writer of the tools (the packer's run report, qxinspect's --json).
/// Well-formed UTF-8 is copied as it is, apart from the quote and the
/// backslash; the control characters U+0000 to U+001F and U+007F become
/// escapes (\n, \t, \r, \b, \f, else \u00XX). Each byte that is not part of
/// a well-formed UTF-8 sequence (a stray continuation byte, a truncated or
/// overlong sequence, an encoded surrogate, anything above U+10FFFF) becomes
/// \u00XX with the byte's value, the character a Latin-1 reading of that
/// byte gives. So in the written text an escape from \u0080 to \u00ff always
/// stands for one such byte, a JSON parser reads it as that character, and
/// two different names never give one string. For UTF-8 without U+007F the
/// text is the JSON library's dump of the string, byte for byte.
/// Not escapeControlChars (support/escape.h): JSON has no \xNN escape, and C1
/// controls are plain text in a JSON string.
void appendJsonString(std::string* out, std::string_view bytes);

}  // namespace qx

#endif  // QX_SUPPORT_JSON_TEXT_H_
