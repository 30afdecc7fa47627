#ifndef QX_KEYBOX_READER_H_
#define QX_KEYBOX_READER_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "keybox/record.h"

namespace qx {

// Parse state shared by the reader, the conversion and the key file writer.
extern int32_t keyboxindex;        // index of the current Keybox in the file; -1 before the first
extern int32_t keynum;             // declared number of keyboxes (NumberOfKeyboxes)
extern int32_t certificate_index;  // slot the next certificate fills; carries over between keys
extern KeyBlock* key;              // the key block being filled, or null
extern const uint8_t* paeskey;     // the run key while a full read runs, else null
extern int32_t header_seek;        // header size (record offset) while a full read runs, else 0

/// Counts kept across the whole run for the closing summary and the exit
/// status. The reader counts key files and skipped keyboxes as each Keybox
/// ends, and data files whose read failed or disagreed with their declared
/// count; the driver adds the data files it could not open.
struct RunTally {
  uint32_t keyFilesWritten = 0;
  uint32_t keyboxesSkipped = 0;
  uint32_t dataFilesWithErrors = 0;
};
extern RunTally runTally;

/// errno of the last read error of a full read, 0 when the file read cleanly.
/// The caller, which knows the path, reports it.
extern int lastReadErrno;

/// Bytes the full read takes from the file per parser call. The file is fed
/// in chunks so that memory does not grow with it; tests change the size to
/// show that the chunking never changes what is read.
inline constexpr size_t kDefaultReaderChunkSize = 65536;
extern size_t readerChunkSize;

/// Longest line of element text the reader keeps. A longer line is too long
/// for any field: as PEM it refuses the keybox, as a count it only warns.
inline constexpr size_t kMaxLineBytes = 65536;

/// Reads a whole data file and writes a key file for every Keybox in it.
/// Returns -1 after an XML or read error, else keynum * 55488 (32-bit wrap).
int32_t parseKeyboxData(std::FILE* file, const uint8_t* runKey, int32_t headerSize);

/// Reads the declared keybox count from the first 512 bytes of a data file.
int32_t parseKeyboxNum(std::FILE* file);

/// Trims spaces and tabs at both ends, in place; returns its argument.
char* strTrim(char* text);

// The parser callbacks. userData is the state of the read that registered
// them (the element name, whether it is the pre-scan, the line being joined).
void startElement(void* userData, const char* name, const char** atts);
void endElement(void* userData, const char* name);
void chardatahandle(void* userData, const char* text, int len);
void getnumhandle(void* userData, const char* text, int len);

}  // namespace qx

#endif  // QX_KEYBOX_READER_H_
