#include "inspect/report.h"

#include <cstdint>
#include <optional>
#include <string>

#include "inspect/json_layout.h"
#include "support/escape.h"

namespace qx {

namespace {

std::string keyLine(const SectionDetails& s) {
  if (!s.walked) return "not read";
  if (s.empty) return "empty (no key, no certificates)";
  if (s.algorithm.empty()) return "does not decode (" + std::to_string(s.keyLen) + " bytes)";
  std::string line = s.algorithm + " " + std::to_string(s.bits) + " bits";
  if (!s.curve.empty()) line += " (" + escapeToAscii(s.curve) + ")";
  return line;
}

void appendSection(std::string& out, const char* name, const SectionDetails& s) {
  out += std::string("  ") + name + " key: " + keyLine(s) + "\n";
  for (size_t i = 0; i < s.certs.size(); ++i) {
    const CertDetails& c = s.certs[i];
    out += "    certificate " + std::to_string(i) + ":";
    if (!c.decoded) {
      out += " does not decode\n";
      continue;
    }
    out += "\n      subject: " + escapeToAscii(c.subject) + "\n";
    out += "      issuer:  " + escapeToAscii(c.issuer) + "\n";
    out += "      expires: " + escapeToAscii(c.notAfter) + "\n";
  }
}

std::string failureText(const InspectFailure& f) { return f.check + ": " + f.message; }

void optionalString(JsonLayout& w, const std::optional<std::string>& value) {
  if (value) {
    w.string(*value);
  } else {
    w.null();
  }
}

void sectionJson(JsonLayout& w, const SectionDetails& s) {
  if (!s.walked) {
    w.null();
    return;
  }
  w.beginObject();
  w.key("empty");
  w.boolean(s.empty);
  w.key("key_length");
  w.number(uint64_t{s.keyLen});
  w.key("chain_size");
  w.number(uint64_t{s.chainSize});
  w.key("algorithm");
  optionalString(w, s.algorithm.empty() ? std::nullopt : std::optional<std::string>(s.algorithm));
  w.key("bits");
  if (s.algorithm.empty()) {
    w.null();
  } else {
    w.number(int64_t{s.bits});
  }
  if (!s.curve.empty()) {
    w.key("curve");
    w.string(s.curve);
  }
  w.key("certificates");
  w.beginArray();
  for (const CertDetails& c : s.certs) {
    w.beginObject();
    w.key("decoded");
    w.boolean(c.decoded);
    if (c.decoded) {
      w.key("subject");
      w.string(c.subject);
      w.key("issuer");
      w.string(c.issuer);
      w.key("not_after");
      w.string(c.notAfter);
    }
    w.endObject();
  }
  w.endArray();
  w.endObject();
}

}  // namespace

std::string humanReport(const KeyFileReport& r, bool quiet) {
  std::string out = escapeToAscii(r.path) + ": ";
  out += r.failures.empty() ? std::string("ok") : "FAILED: " + failureText(r.failures.front());
  out += "\n";
  if (quiet) return out;
  if (r.timeStamp) out += "  time stamp: " + *r.timeStamp + "\n";
  if (r.recordSha256) out += "  record sha256: " + *r.recordSha256 + "\n";
  if (r.deviceId) out += "  device id: " + escapeToAscii(*r.deviceId) + "\n";
  if (r.timeStamp) {
    appendSection(out, "rsa", r.rsa);
    appendSection(out, "ec", r.ec);
  }
  for (size_t i = 1; i < r.failures.size(); ++i) out += "  also failed: " + failureText(r.failures[i]) + "\n";
  return out;
}

// Written straight out in the library's layout (JsonLayout), as an element
// of the array: indented by two.
std::string jsonElement(const KeyFileReport& r, bool quiet) {
  JsonLayout w(2);
  w.beginObject();
  w.key("path");
  w.string(r.path);
  w.key("ok");
  w.boolean(r.ok);
  w.key("failures");
  w.beginArray();
  for (const InspectFailure& f : r.failures) {
    w.beginObject();
    w.key("check");
    w.string(f.check);
    w.key("message");
    w.string(f.message);
    w.endObject();
  }
  w.endArray();
  if (!quiet) {
    w.key("time_stamp");
    optionalString(w, r.timeStamp);
    w.key("record_sha256");
    optionalString(w, r.recordSha256);
    w.key("device_id");
    optionalString(w, r.deviceId);
    w.key("rsa");
    sectionJson(w, r.rsa);
    w.key("ec");
    sectionJson(w, r.ec);
  }
  w.endObject();
  return w.text();
}

std::string humanTotals(const InspectTotals& t) {
  std::string line = "qxinspect: " + std::to_string(t.passed + t.failed + t.notRead) + " files, " +
                     std::to_string(t.passed) + " passed, " + std::to_string(t.failed) + " failed";
  if (t.notRead != 0) line += ", " + std::to_string(t.notRead) + " not read";
  if (t.checkedReport) line += ", " + std::to_string(t.missing) + " missing";
  return line + "\n";
}

std::string jsonTotals(const InspectTotals& t) {
  JsonLayout w(2);
  w.beginObject();
  w.key("files");
  w.number(uint64_t{t.passed + t.failed + t.notRead});
  w.key("passed");
  w.number(uint64_t{t.passed});
  w.key("failed");
  w.number(uint64_t{t.failed});
  w.key("not_read");
  w.number(uint64_t{t.notRead});
  if (t.checkedReport) {
    w.key("missing");
    w.number(uint64_t{t.missing});
  }
  w.endObject();
  return w.text();
}

std::string JsonArrayWriter::add(const std::string& element) {
  return (written++ == 0 ? "[\n" : ",\n") + element;
}

std::string JsonArrayWriter::finish() const { return written == 0 ? "[]\n" : "\n]\n"; }

}  // namespace qx
