/*
 * Appends DNS query records to a log as lines of seven tab-separated fields, and parses such lines
 * back into records. Writer and reader share nothing but the file, so the field order in record()
 * and read_query_log() must change together. Control characters are replaced before writing, which
 * lets the reader split on tabs and newlines without escaping.
 */
#include "sim/engine/query_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

#include <fmt/core.h>

#include "platform/files.h"

namespace brivel::sim::engine {
namespace {

// A name comes from a query's bytes: nothing in it may break the line's fields.
std::string field(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // The cast keeps bytes from 0x80 up: where char is signed they are negative and would count as
    // below 0x20.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

std::vector<std::string> split_tabs(std::string_view line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', start);
    // On the last field tab is npos, so the count is huge and substr stops at the line's end.
    fields.emplace_back(line.substr(start, tab - start));
    if (tab == std::string_view::npos) return fields;
    start = tab + 1;
  }
}

}  // namespace

std::filesystem::path query_log_file(const std::filesystem::path& sysroot) { return sysroot / ".sim/engine-queries.log"; }

QueryLog::QueryLog(const std::filesystem::path& file)
    : fd_(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644)) {
  struct stat st {};
  // Starting from the file's present size makes the limit count what earlier runs appended.
  if (fd_ && ::fstat(fd_.get(), &st) == 0) size_ = static_cast<std::size_t>(st.st_size);
}

void QueryLog::record(const QueryRecord& query) {
  const std::string line = fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\n", field(query.inbound), field(query.name), query.qtype,
                                       field(query.answered_by), field(query.server), field(query.bind_interface), query.rcode);
  std::lock_guard lock(mutex_);
  // Tested under the lock because threads share size_. A line that would cross the limit is
  // dropped whole, though a shorter one may still fit later.
  if (!fd_ || size_ + line.size() > kMaxQueryLogBytes) return;
  if (::write(fd_.get(), line.data(), line.size()) == static_cast<ssize_t>(line.size())) size_ += line.size();
}

Result<std::vector<QueryRecord>> read_query_log(const std::filesystem::path& file) {
  std::vector<QueryRecord> records;
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return records;
  Result<std::string> text = platform::read_regular_file(file);
  if (!text) return fail(text.error());
  std::size_t start = 0;
  while (start < text->size()) {
    const std::size_t end = text->find('\n', start);
    if (end == std::string::npos) break;  // a line still being written
    const std::vector<std::string> fields = split_tabs(std::string_view(*text).substr(start, end - start));
    start = end + 1;
    QueryRecord record;
    // Six tabs make seven fields, even when some are empty.
    if (fields.size() != 7) return fail(fmt::format("engine query log: a line of {} fields", fields.size()));
    record.inbound = fields[0];
    record.name = fields[1];
    std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), record.qtype);
    record.answered_by = fields[3];
    record.server = fields[4];
    record.bind_interface = fields[5];
    std::from_chars(fields[6].data(), fields[6].data() + fields[6].size(), record.rcode);
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace brivel::sim::engine
