// The history log: history.jsonl in the data directory, one compact JSON
// line per upload attempt, appended and never changed; and what the status
// and history endpoints read back from it.
//
// Thread-safety: every function may be called from any thread at once.
// Each line reaches the file in one append write, so lines of concurrent
// appends (threads or processes) never mix; the appends of this process
// take turns under one lock, which also guards the records that wait. Reads take
// the file as it is; a line still being written is cut short and skipped.
//
// A line longer than kMostLineBytes is no record; reads pass over it as
// they come to it, so that they never hold more than that of one line.
//
// Reads keep a summary of the file up to its last complete line, per data
// directory (the last few read), and later read only what was appended
// since; they summarize it from scratch when the file shrank, was replaced
// or was changed before that line's end. Their results are always those of
// reading the whole file. Reads of one history wait for each other; that
// cache is the module's own and lives until the process ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Who handed the file over: the page, or the folder scanner.
enum class Origin {
  manual,
  automatic,
  other,  // read from a line that names neither: kept as UploadRecord::origen_other
};

// What came of an upload attempt: the service took the file (an answer
// 2xx), answered with another status, or gave no usable answer.
enum class Outcome {
  uploaded,
  rejected,
  network_error,
  other,  // read from a line that names none: kept as UploadRecord::estado_other
};

// The texts of the values the program writes, in history lines and in the
// local API's answers: "manual" and "auto"; "subido", "rechazado" and
// "error-red". Reading a text is set_origen_text and set_estado_text
// (history_line.h), which keep a text that names no value.
std::string_view origin_text(Origin o);
std::string_view outcome_text(Outcome o);

// One upload attempt.
struct UploadRecord {
  int64_t ts = 0;  // Unix seconds when the attempt ended
  std::string fichero;
  Origin origen = Origin::manual;
  Outcome estado = Outcome::network_error;
  uint16_t http = 0;  // status of the service's answer, 0 when none
  std::string mensaje;
  // A line that a person or another version of the program wrote may hold
  // any text as origen or estado; it is still a record. Such a text is kept
  // here, as read, with the field ::other; otherwise these are empty.
  std::string origen_other{};
  std::string estado_other{};

  bool operator==(const UploadRecord&) const = default;
};

// The texts of a record's origen and estado, as its line and the local API
// carry them.
std::string_view origen_text(const UploadRecord& r);
std::string_view estado_text(const UploadRecord& r);

std::filesystem::path history_path(const std::filesystem::path& dir_datos);

// The record's line: keys ts, fichero, origen, estado, http, mensaje, compact,
// followed by one LF.
std::string history_line(const UploadRecord& r);

// The record of one line (without its LF; a CR before it is tolerated), or
// nothing when the line is not a valid record.
std::optional<UploadRecord> parse_history_line(std::string_view line);

// The longest line (without its LF) that can be a record. Far above any
// that history_append writes: even a text of kMostTextBytes in which every
// byte takes a six-byte escape is a small part of it.
inline constexpr size_t kMostLineBytes = 1 << 20;

// The most bytes of each text of a record that history_append writes
// (fichero, mensaje, and the texts kept of an origen or estado): a longer
// one is cut on a character boundary and ends in "…". A message a person
// reads is far shorter, and so is any file name a system allows (255 UTF-16
// units on Windows, at most 765 bytes of UTF-8). The append cuts, not the
// makers of records, so that every record appended reads back, whatever
// its texts came from.
inline constexpr size_t kMostTextBytes = 4096;

// Cuts each text of *r that is longer than kMostTextBytes, as
// history_append does. A caller that hands the record on besides appending
// it cuts it first, so that both say the same.
void cut_long_texts(UploadRecord* r);

// Appends the record as one line, its texts cut as cut_long_texts does. A
// record that the file cannot take now (a full disk, or another copy's
// append that holds its turn for more than a moment) is kept in memory and
// appended, in order, by the next append or history_append_waiting; the
// first failure of such a run is written down in the failure log
// (note_failure). The upload's answer stands all the same, and never waits
// long for the file.
void history_append(const std::filesystem::path& dir_datos, const UploadRecord& r);

// The most records kept waiting for one data folder; those beyond are lost,
// which is written down once.
inline constexpr size_t kMostUnwritten = 10000;

// Appends, in order, what waits to be appended, without waiting for a turn.
void history_append_waiting(const std::filesystem::path& dir_datos);

// How many records wait to be appended.
size_t history_unwritten(const std::filesystem::path& dir_datos);

// The most records the page asks for at once. Reads of up to this many are
// answered from memory once the file has been summarized.
inline constexpr size_t kMostRecordsRead = 5000;

// The last `limit` valid records of the file, newest (last line) first.
// Empty when the file is missing or unreadable.
std::vector<UploadRecord> history_read(const std::filesystem::path& dir_datos, size_t limit);

// The newest `limit` valid records for which `keep` holds, newest first,
// looked for through the whole file: a record older than the newest
// kMostRecordsRead is found too (those are read from memory, the rest from
// the file). `keep` runs under the read's lock: it must not read the history.
std::vector<UploadRecord> history_find(const std::filesystem::path& dir_datos, size_t limit,
                                       const std::function<bool(const UploadRecord&)>& keep);

struct Figures {
  uint64_t subidos_hoy = 0;  // Outcome::uploaded records on the UTC day of `now`
  uint64_t total_reg = 0;    // valid records, at most 100000
};
// The two counters of the status, over the newest 100000 valid records.
Figures history_figures(const std::filesystem::path& dir_datos, int64_t now);

// Drops the cached summary of this data directory's history; the next read
// summarizes the file from scratch. The program never needs it: tests and
// benchmarks do, to read as after a start.
void history_forget(const std::filesystem::path& dir_datos);
