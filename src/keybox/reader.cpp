#include "keybox/reader.h"

#include "keybox/document_reader.h"
#include "keybox/prescan.h"

namespace qx {

void KeySelection::select(std::string_view algorithm) {
  if (algorithm == "ecdsa") {
    key = KeyChoice::kEcdsa;
  } else if (algorithm == "rsa") {
    key = KeyChoice::kRsa;
  } else {
    key = KeyChoice::kNone;
  }
}

void KeySelection::advance() { certificateIndex = static_cast<int32_t>(static_cast<uint32_t>(certificateIndex) + 1u); }

int32_t parseKeyboxData(ReaderState& state, std::FILE* file, uint32_t dataFile, KeyboxSink& sink,
                        KeyboxReadResult* result, const std::string* head) {
  *result = KeyboxReadResult();
  state.keynum = 0;
  DocumentReader reader(state, dataFile, sink);
  return reader.read(file, head, result);
}

int32_t parseKeyboxNum(ReaderState& state, std::FILE* file, Printout* messages, std::string* taken) {
  CountPrescan prescan(state, messages);
  return prescan.scan(file, taken);
}

}  // namespace qx
