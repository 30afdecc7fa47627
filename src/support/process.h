// What every tool of the project sets for its own process before anything else.
#ifndef QX_SUPPORT_PROCESS_H_
#define QX_SUPPORT_PROCESS_H_

#include <string>

namespace qx {

/// Makes the process safe to hold private keys and keeps it alive through the
/// failures it reports itself:
/// - no core dump, whatever the caller's limits: RLIMIT_CORE 0, soft and hard
///   (so no child can raise it again), and not dumpable, which also keeps
///   other processes of the same user from attaching to it or reading its
///   memory;
/// - SIGPIPE ignored, so a closed pipe on standard output is a write that
///   fails with EPIPE and goes through the tool's "cannot write" path instead
///   of ending the process silently;
/// - SIGXFSZ ignored, so a file size limit is a write that fails with EFBIG:
///   the writer reports it and removes what it left, instead of dying with a
///   partial file.
/// Call it first thing in main(). Returns false with the reason in *error
/// when the system refused one of these (the process is then not safe to go
/// on with key material).
bool hardenProcess(std::string* error);

/// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
/// the first files the tool opens (a data file, a key file, a report) can
/// never take a standard stream's number and receive its text. Call it
/// before anything else opens a file. Returns false with the reason in
/// *error when one cannot be opened (standard error may then be closed too).
bool openStandardStreams(std::string* error);

/// The start of every tool's main(), in its order: the library's allocations
/// counted (before it allocates anything), the standard streams opened
/// (openStandardStreams), the process hardened (hardenProcess), and the
/// descriptor limit raised to the hard one, since a low soft limit would
/// only cut the files in flight. False with the reason in *error when the
/// process must not go on; the tool says it and exits.
bool startTool(std::string* error);

}  // namespace qx

#endif  // QX_SUPPORT_PROCESS_H_
