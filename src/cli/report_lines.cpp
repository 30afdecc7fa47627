// The run report's objects, one JSON object a line.
#include "cli/report_lines.h"

#include <signal.h>

#include <ctime>

#include "support/json_text.h"
#include "cli/written_ids.h"
#include "keyfile/layout.h"
#include "support/hex_text.h"

namespace qx {

namespace {

const char* statusWord(KeyboxStatus status) {
  switch (status) {
    case KeyboxStatus::kWritten: return "written";
    case KeyboxStatus::kSkipped: return "skipped";
    case KeyboxStatus::kFailed: return "failed";
    case KeyboxStatus::kPresent: return "present";
  }
  return "failed";
}

void appendField(std::string* line, const char* name, std::string_view text) {
  line->append(",\"").append(name).append("\":");
  appendJsonString(line, text);
}

void appendNumber(std::string* line, const char* name, long long value) {
  line->append(",\"").append(name).append("\":").append(std::to_string(value));
}

void appendBool(std::string* line, const char* name, bool value) {
  line->append(",\"").append(name).append("\":").append(value ? "true" : "false");
}

/// The failure texts come as printed lines; the report keeps their text.
std::string_view withoutLineBreak(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

void appendWarnings(std::string* line, const KeyboxOutcome& keybox) {
  bool any = false;
  auto add = [&](std::string_view warning) {
    line->append(any ? "," : ",\"warnings\":[");
    any = true;
    appendJsonString(line, warning);
  };
  for (const std::vector<std::string>* warnings : {keybox.readerWarnings, keybox.conversionWarnings}) {
    if (warnings == nullptr) continue;
    for (const std::string& warning : *warnings) add(warning);
  }
  if (keybox.replacesEarlier) add(kReplacesEarlierKeyFile);
  if (any) line->push_back(']');
}

}  // namespace

std::string reportKeyboxLine(const KeyboxOutcome& keybox) {
  std::string line = "{\"data_file\":";
  appendJsonString(&line, keybox.dataFilePath);
  appendNumber(&line, "index", keybox.index);
  appendField(&line, "device_id", keybox.deviceId);
  appendField(&line, "status", statusWord(keybox.status));
  appendWarnings(&line, keybox);
  if (keybox.status == KeyboxStatus::kWritten || keybox.status == KeyboxStatus::kPresent) {
    appendField(&line, "key_file", keybox.keyFile);
    if (keybox.recordSha256 != nullptr)
      appendField(&line, "record_sha256", hexText(keybox.recordSha256, kSha256Size));
  } else {
    appendField(&line, "reason", withoutLineBreak(keybox.reason));
    if (keybox.status == KeyboxStatus::kFailed && !keybox.keyFile.empty()) appendField(&line, "key_file", keybox.keyFile);
    if (!withoutLineBreak(keybox.line).empty()) appendField(&line, "line", withoutLineBreak(keybox.line));
  }
  line.push_back('}');
  return line;
}

std::string reportDataFileErrorLine(std::string_view dataFile, std::string_view reason) {
  std::string line = "{\"data_file\":";
  appendJsonString(&line, dataFile);
  appendField(&line, "status", "error");
  appendField(&line, "reason", withoutLineBreak(reason));
  line.push_back('}');
  return line;
}

std::string reportClosingLine(const ReportCounts& counts, const RunFacts& facts,
                              const std::vector<DataFileFacts>& dataFiles, int exitStatus, std::string_view ended,
                              std::string_view interrupted) {
  std::string line = "{\"written\":" + std::to_string(counts.written);
  appendNumber(&line, "replaced", counts.replaced);
  appendNumber(&line, "skipped", counts.skipped);
  appendNumber(&line, "failed", counts.failed);
  appendNumber(&line, "present", counts.present);
  appendNumber(&line, "data_files_with_errors", counts.dataFilesWithErrors);
  appendNumber(&line, "exit_status", exitStatus);
  appendBool(&line, "check", facts.check);
  appendField(&line, "version", facts.version);
  appendField(&line, "started", facts.started);
  appendField(&line, "ended", ended);
  if (!interrupted.empty()) appendField(&line, "interrupted", interrupted);
  appendField(&line, "out_dir", facts.outDir);
  appendBool(&line, "strict", facts.strict);
  appendBool(&line, "no_clobber", facts.noClobber);
  appendBool(&line, "skip_existing", facts.skipExisting);
  appendBool(&line, "sync", facts.sync);
  if (facts.trust.empty()) {
    line.append(",\"trust\":null");
  } else {
    line.append(",\"trust\":{\"file\":");
    appendJsonString(&line, facts.trust);
    appendField(&line, "sha256", facts.trustSha256);
    line.push_back('}');
  }
  appendField(&line, "run_key_id", facts.runKeyId);
  line.append(",\"data_files\":[");
  for (size_t i = 0; i < dataFiles.size(); ++i) {
    const DataFileFacts& file = dataFiles[i];
    line.append(i == 0 ? "{\"name\":" : ",{\"name\":");
    appendJsonString(&line, file.name);
    appendField(&line, "sha256", file.sha256);
    appendNumber(&line, "keyboxes", file.keyboxes);
    appendNumber(&line, "bytes", static_cast<long long>(file.bytes));
    line.push_back('}');
  }
  line.append("]}");
  return line;
}

std::string rfc3339Utc(int64_t secondsSinceEpoch) {
  const std::time_t t = static_cast<std::time_t>(secondsSinceEpoch);
  std::tm utc{};
  char text[32] = "";
  if (gmtime_r(&t, &utc) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0) return "";
  return text;
}

std::string signalName(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
  }
  return "signal " + std::to_string(signal);
}

}  // namespace qx
