#include "keybox/xml_limits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

namespace qx {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

/// How a document fared when fed through a parser whose handlers do nothing
/// but report to an XmlLimits, as the reader's do.
struct Outcome {
  std::string error;  // "<message> at line <n>", or empty when it parsed
  size_t fed = 0;     // bytes given to the parser when it ended
};

void XMLCALL onStart(void* limits, const XML_Char*, const XML_Char**) { static_cast<XmlLimits*>(limits)->startTag(); }
void XMLCALL onEnd(void* limits, const XML_Char*) { static_cast<XmlLimits*>(limits)->endTag(); }
void XMLCALL onText(void* limits, const XML_Char*, int) { static_cast<XmlLimits*>(limits)->text(); }
void XMLCALL onMarkup(void* limits, const XML_Char* s, int len) { static_cast<XmlLimits*>(limits)->markup(s, len); }

Outcome parse(const std::string& doc, size_t chunk) {
  std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate(nullptr), &XML_ParserFree);
  XmlLimits limits;
  limits.watch(parser.get());
  XML_SetUserData(parser.get(), &limits);
  XML_SetElementHandler(parser.get(), onStart, onEnd);
  XML_SetCharacterDataHandler(parser.get(), onText);
  XML_SetDefaultHandlerExpand(parser.get(), onMarkup);
  Outcome outcome;
  for (;;) {
    const size_t n = std::min(chunk, doc.size() - outcome.fed);
    const bool last = outcome.fed + n == doc.size();
    const XML_Status status = XML_Parse(parser.get(), doc.data() + outcome.fed, static_cast<int>(n), last);
    outcome.fed += n;
    if (status == XML_STATUS_OK) limits.afterChunk(static_cast<int64_t>(outcome.fed));
    if (limits.broken()) {
      outcome.error = std::string(limits.message()) + " at line " + std::to_string(limits.line());
      return outcome;
    }
    if (status != XML_STATUS_OK) {
      outcome.error = std::string(XML_ErrorString(XML_GetErrorCode(parser.get()))) + " at line " +
                      std::to_string(XML_GetCurrentLineNumber(parser.get()));
      return outcome;
    }
    if (last) return outcome;
  }
}

std::string nested(size_t depth) {
  std::string doc;
  for (size_t i = 0; i < depth; ++i) doc += "<a>\n";
  for (size_t i = 0; i < depth; ++i) doc += "</a>";
  return doc;
}

const char kHead[] = "<?xml version=\"1.0\"?>\n<r>\n";
const char kTokenError[] = "token over 1048576 bytes at line 3";

TEST(XmlLimits, TokensUpToTheLimitPassAndLongerOnesFail) {
  // Each kind of token at exactly 1 MiB, then one byte more.
  const struct {
    const char* name;
    std::string open, close;
  } kinds[] = {
      {"attribute", "<a x=\"", "\"/>"},
      {"blanks in a tag", "<a", "/>"},
      {"comment", "<!--", "-->"},
      {"processing instruction", "<?p ", "?>"},
      {"end tag", "</a", ">"},  // its start tag is a byte shorter
  };
  for (const auto& kind : kinds) {
    for (size_t extra : {0, 1}) {
      const size_t fill = kMiB - kind.open.size() - kind.close.size() + extra;
      const char c = std::string_view(kind.name) == "blanks in a tag" ? ' ' : 'x';
      std::string token = kind.open + std::string(fill, c) + kind.close;
      if (std::string_view(kind.name) == "end tag") token = "<a" + std::string(fill, c) + ">" + token;
      const std::string doc = kHead + token + "\n</r>\n";
      for (size_t chunk : {size_t{4096}, size_t{65536}, doc.size()}) {
        EXPECT_EQ(parse(doc, chunk).error, extra == 0 ? "" : kTokenError)
            << kind.name << ", 1 MiB + " << extra << ", chunks of " << chunk;
      }
    }
  }
}

TEST(XmlLimits, AnEndlessTokenStopsTheFeedEarly) {
  // 32 MiB of one attribute, a comment, a declaration: the parser is never
  // given much more than twice the limit.
  const std::string big(32 * kMiB, 'x');
  const std::string docs[] = {
      kHead + std::string("<a x=\"") + big + "\"/></r>",
      kHead + std::string("<!--") + big + "--></r>",
      kHead + std::string("<a") + std::string(32 * kMiB, ' ') + "/></r>",
  };
  for (const std::string& doc : docs) {
    const Outcome outcome = parse(doc, 65536);
    EXPECT_EQ(outcome.error, kTokenError);
    EXPECT_LE(outcome.fed, 2 * kMiB + 2 * 65536);
  }
  const std::string dtd = "<!DOCTYPE r [\n<!ENTITY e \"" + big + "\">]>\n<r>&e;</r>";
  const Outcome outcome = parse(dtd, 65536);
  EXPECT_EQ(outcome.error, "token over 1048576 bytes at line 2");
  EXPECT_LE(outcome.fed, 2 * kMiB + 2 * 65536);
}

TEST(XmlLimits, TextAndBlanksBetweenTagsAreNoToken) {
  const std::string blanks(4 * kMiB, ' ');
  const std::string docs[] = {
      kHead + std::string(4 * kMiB, 'x') + "</r>",               // one line of text
      kHead + blanks + "</r>",                                     // blanks in content
      "<?xml version=\"1.0\"?>" + blanks + "<r/>" + blanks,        // before and after the root
      std::string(kHead) + "<![CDATA[" + std::string(4 * kMiB, 'x') + "]]></r>",
  };
  for (const std::string& doc : docs) {
    for (size_t chunk : {size_t{65536}, doc.size()}) EXPECT_EQ(parse(doc, chunk).error, "") << chunk;
  }
  // Many small tokens add up to no long one, with the blanks between them.
  std::string many = kHead;
  for (int i = 0; i < 200000; ++i) many += "<!-- c --><?p x?>\n  <e a='1'/>";
  EXPECT_EQ(parse(many + "</r>", 65536).error, "");
  // A long token followed by blanks: the blanks do not count towards it.
  EXPECT_EQ(parse(std::string(kHead) + "<!--" + std::string(900000, 'x') + "-->" + blanks + "</r>", 65536).error,
            "");
}

TEST(XmlLimits, NestingUpTo256Passes) {
  for (size_t chunk : {size_t{3}, size_t{65536}}) {
    EXPECT_EQ(parse(nested(256), chunk).error, "") << chunk;
    EXPECT_EQ(parse(nested(257), chunk).error, "elements nested deeper than 256 at line 257") << chunk;
  }
  // Siblings do not add up: depth is what is open at once.
  std::string wide = "<r>";
  for (int i = 0; i < 1000; ++i) wide += "<a><b/></a>";
  EXPECT_EQ(parse(wide + "</r>", 65536).error, "");
}

TEST(XmlLimits, DeepNestingStopsAtTheLimit) {
  std::string deep;
  for (int i = 0; i < 4000000; ++i) deep += "<a>";
  const Outcome outcome = parse(deep, 65536);
  EXPECT_EQ(outcome.error, "elements nested deeper than 256 at line 1");
  EXPECT_EQ(outcome.fed, size_t{65536});  // stopped inside the first chunk
}

TEST(XmlLimits, OtherErrorsStayTheParsers) {
  EXPECT_EQ(parse("<r><a x=1/></r>", 65536).error, "not well-formed (invalid token) at line 1");
  EXPECT_EQ(parse("", 65536).error, "no element found at line 1");
}

}  // namespace
}  // namespace qx
