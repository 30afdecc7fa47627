#include "cli/data_file_messages.h"

#include "support/escape.h"

namespace qx {

std::string cannotReadLine(std::string_view dataFile, std::string_view reason) {
  return "Error: cannot read data file " + escapeControlChars(dataFile) + ": " + std::string(reason) + "\n";
}

std::string xmlErrorLine(std::string_view dataFile, std::string_view parserMessage, unsigned long line) {
  return escapeControlChars(dataFile) + ": " + std::string(parserMessage) + " at line " + std::to_string(line) +
         " \n";
}

std::string countMismatchLine(std::string_view dataFile, int32_t declared, int32_t found) {
  return "Error: data file " + escapeControlChars(dataFile) + " declares " + std::to_string(declared) +
         (declared == 1 ? " keybox" : " keyboxes") + " and holds " + std::to_string(found) + "\n";
}

std::string noKeyboxWarning(std::string_view dataFile) {
  return "Warning: data file " + escapeControlChars(dataFile) + " holds no keybox\n";
}

std::string keyboxWarningLine(std::string_view deviceId, std::string_view what) {
  return "Warning: keybox \"" + escapeControlChars(deviceId) + "\" " + std::string(what) + "\n";
}

std::string keyFileNotWrittenLine(std::string_view deviceId, std::string_view path, std::string_view reason) {
  return "Error: keybox \"" + escapeControlChars(deviceId) + "\" not written: cannot write " +
         escapeControlChars(path) + ": " + std::string(reason) + "\n";
}

}  // namespace qx
