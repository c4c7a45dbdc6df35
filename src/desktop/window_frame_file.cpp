/*
 * Converts window frames to entries of one JSON object and back. Loading and saving go through the
 * same range check, and a save first re-reads the file, so that entries under other names survive
 * it while unusable ones drop out. Trouble with the file costs a load its frame but raises no
 * error; a save fails for a frame out of range or when the write fails.
 */
#include "desktop/window_frame_file.h"

#include <cmath>
#include <string>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "platform/files.h"

namespace brivel::desktop {

namespace {

// The finiteness test is needed for NaN, which would pass both comparisons; the bounds themselves
// are accepted.
std::optional<double> number(const json::Value& entry, std::string_view key, double low, double high) {
  const json::Value* value = entry.find(key);
  std::optional<double> n = value ? value->as_double() : std::nullopt;
  if (!n || !std::isfinite(*n) || *n < low || *n > high) return std::nullopt;
  return n;
}

std::optional<WindowFrame> read_entry(const json::Value& entry) {
  if (!entry.is_object()) return std::nullopt;
  std::optional<double> x = number(entry, "x", -kMaxFrameCoordinate, kMaxFrameCoordinate);
  std::optional<double> y = number(entry, "y", -kMaxFrameCoordinate, kMaxFrameCoordinate);
  std::optional<double> width = number(entry, "width", 1, kMaxFrameCoordinate);
  std::optional<double> height = number(entry, "height", 1, kMaxFrameCoordinate);
  if (!x || !y || !width || !height) return std::nullopt;
  return WindowFrame{{*x, *y}, {*width, *height}};
}

json::Value write_entry(const WindowFrame& frame) {
  json::Object entry;
  // Whole points: the file is for people to read too, and no screen has half pixels to offer.
  entry.insert("x", static_cast<std::int64_t>(std::lround(frame.position.x)));
  entry.insert("y", static_cast<std::int64_t>(std::lround(frame.position.y)));
  entry.insert("width", static_cast<std::int64_t>(std::lround(frame.size.width)));
  entry.insert("height", static_cast<std::int64_t>(std::lround(frame.size.height)));
  return entry;
}

// The file's usable entries; nothing at all when the file is missing, not ours, or damaged.
json::Object read_entries(const std::filesystem::path& file) {
  json::Object entries;
  Result<std::string> bytes = platform::read_bounded_file(file, kMaxFrameFileBytes, platform::FinalLink::Refuse);
  if (!bytes) return entries;
  Result<json::Value> document = json::parse(*bytes);  // refuses text that is not UTF-8
  if (!document || !document->is_object()) return entries;
  for (const json::Member& member : *document->as_object()) {
    // Passing the entry through write_entry keeps just the four known keys, in whole numbers, so
    // extra keys in a stored entry are gone after the next save.
    if (std::optional<WindowFrame> frame = read_entry(member.value)) entries.insert(member.key, write_entry(*frame));
  }
  return entries;
}

}  // namespace

std::optional<WindowFrame> FrameFile::load(std::string_view name) {
  json::Object entries = read_entries(file_);
  const json::Value* entry = entries.find(name);
  return entry ? read_entry(*entry) : std::nullopt;
}

Result<void> FrameFile::save(std::string_view name, const WindowFrame& frame) {
  // Tests the rounded numbers, the ones that would reach the file: a width of 0.5 becomes 1 and
  // passes, 0.4 becomes 0 and is refused.
  if (!read_entry(write_entry(frame))) return fail("Размер окна вне допустимых пределов");
  json::Object entries = read_entries(file_);
  entries.insert(std::string(name), write_entry(frame));
  return platform::write_file_atomically(file_, json::write_pretty(json::Value(std::move(entries))), 0600, false);
}

}  // namespace brivel::desktop
