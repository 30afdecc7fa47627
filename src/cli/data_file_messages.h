// The lines on standard error that name the data file a problem is in.
#ifndef QX_CLI_DATA_FILE_MESSAGES_H_
#define QX_CLI_DATA_FILE_MESSAGES_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace qx {

/// The line for a data file that could not be opened or read: "Error:
/// cannot read data file <path>: <reason>", the path shown escaped. With its
/// line break.
std::string cannotReadLine(std::string_view dataFile, std::string_view reason);

/// The XML error line: the parser's own "<message> at line <n> " text,
/// unchanged, after the data file's name and a colon, as compilers and XML
/// tools name the file of an error. With its line break.
std::string xmlErrorLine(std::string_view dataFile, std::string_view parserMessage, unsigned long line);

/// The standard error line for a data file whose declared NumberOfKeyboxes
/// differs from the keyboxes found (the count message on standard output
/// names no file). With its line break.
std::string countMismatchLine(std::string_view dataFile, int32_t declared, int32_t found);

/// The warning for a data file that parsed, declares no keybox and holds
/// none either. With its line break.
std::string noKeyboxWarning(std::string_view dataFile);

/// A warning about a keybox: "Warning: keybox \"<id>\" <what>", the
/// identifier shown escaped. With its line break.
std::string keyboxWarningLine(std::string_view deviceId, std::string_view what);

/// The error for a keybox whose key file could not be written: "Error:
/// keybox \"<id>\" not written: cannot write <path>: <reason>", identifier
/// and path shown escaped. With its line break.
std::string keyFileNotWrittenLine(std::string_view deviceId, std::string_view path, std::string_view reason);

}  // namespace qx

#endif  // QX_CLI_DATA_FILE_MESSAGES_H_
