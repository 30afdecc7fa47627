// The declared-count pre-scan of one keybox data file.
#ifndef QX_KEYBOX_PRESCAN_H_
#define QX_KEYBOX_PRESCAN_H_

#include <expat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "keybox/expat_parser.h"
#include "keybox/reader.h"
#include "keybox/text_lines.h"
#include "keybox/xml_limits.h"
#include "support/printout.h"

namespace qx {

/// The pre-scan of one data file: reads the first piece of the declared
/// count from its first 512 bytes. It fills no keybox; its tags move the
/// carried key selection as a full read's do, since the full read that
/// follows goes on from where the pre-scan left it. Made per scan; its
/// parser callbacks are its own.
class CountPrescan {
 public:
  CountPrescan(ReaderState& carry, Printout* messages) : carry_(carry), messages_(messages) {}
  CountPrescan(const CountPrescan&) = delete;
  CountPrescan& operator=(const CountPrescan&) = delete;

  /// The scan itself, as parseKeyboxNum gives it.
  int32_t scan(std::FILE* file, std::string* taken);

 private:
  static void startElement(void* userData, const char* name, const char** atts);
  static void endElement(void* userData, const char* name);
  static void getnumhandle(void* userData, const char* text, int len);
  static void markup(void* userData, const XML_Char* data, int len);

  void start(std::string_view element, const char** atts);
  void end(std::string_view element);
  void addText(const char* text, int len);
  /// Takes the count line joined so far, if the document gave one.
  void flushLine();
  void takeCount(size_t bytes, int32_t count);

  ReaderState& carry_;
  Printout* messages_;
  bool inCount_ = false;  // in NumberOfKeyboxes text, before its first piece
  size_t lineBytes_ = 0;  // the count line so far, as the document gives it
  CountReader lineCount_;
  XmlLimits limits_;
  HandlerGuard guard_;
};

}  // namespace qx

#endif  // QX_KEYBOX_PRESCAN_H_
