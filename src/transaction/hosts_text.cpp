/*
 * Builds the hosts text with the managed names and takes them out again, working on strings alone.
 * strip_managed_names followed by managed_host_lines gives the new text. For the way back,
 * remove_appended_change and take_out_managed_lines compare current, applied and original line by
 * line, endings included, and return nothing when our lines cannot be told apart from the user's.
 * Names are compared in lower case throughout.
 */
#include "transaction/hosts_text.h"

#include <arpa/inet.h>

#include <algorithm>

#include "core/dns_name.h"
#include "core/text.h"
#include "network/text_lines.h"

namespace brivel::transaction {
namespace {

constexpr std::size_t kMaxDottedIpv4 = 15;

// The pieces of `text` that each keep their line feed; the last one may lack it.
std::vector<std::string_view> lines_with_ends(std::string_view text) {
  // "a\nb" gives "a\n" and "b", and an empty text gives no lines. The pieces are views into
  // `text`, which must outlive them; joined in order they give it back exactly.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::size_t length = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(0, length));
    text.remove_prefix(length);
  }
  return lines;
}

// An appended "address name" line the shortcut can take out again; its name lowered, else none.
std::optional<std::string> appended_mapping_name(std::string_view line) {
  const std::vector<std::string_view> words = network::split_words(line);
  // Exactly two words: a line with an alias or a comment added is no longer the line we wrote.
  if (words.size() != 2 || words[0].size() > kMaxDottedIpv4 || !text::parse_ipv4(words[0])) return std::nullopt;
  if (!is_dns_name(words[1])) return std::nullopt;
  return ascii_lower(words[1]);
}

bool names_any(std::string_view line, const std::set<std::string>& names) {
  const std::vector<std::string_view> words = network::split_words(line.substr(0, line.find('#')));
  // The first word is the address and is skipped. The min keeps the start iterator within range
  // when the line is blank or only a comment.
  return std::any_of(words.begin() + std::min<std::size_t>(1, words.size()), words.end(),
                     [&](std::string_view word) { return names.contains(ascii_lower(word)); });
}

}  // namespace

// Changes A to Z only, so the result does not depend on the locale and the bytes of non-ASCII
// characters stay as they are.
std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

bool is_ip_address(std::string_view word) {
  if (text::parse_ipv4(word)) return true;
  // inet_pton needs a terminated string, which a view into a longer line does not give.
  const std::string zero_terminated(word);
  in6_addr address{};
  return word.find(':') != std::string_view::npos && inet_pton(AF_INET6, zero_terminated.c_str(), &address) == 1;
}

// `managed` must hold lower-case names, since each word is lowered before the lookup; an entry
// with a capital letter would match nothing.
std::string strip_managed_names(std::string_view text, const std::set<std::string>& managed) {
  std::string result;
  result.reserve(text.size());
  for (std::string_view whole : lines_with_ends(text)) {
    // The line's own ending ("\r\n" in a file from Windows) stays with it, so a later three-way
    // merge meets the user's lines exactly as they are on disk.
    std::string_view line = whole;
    // A last line without a line feed gets one here, so managed lines appended afterwards start on
    // a line of their own.
    std::string_view ending = "\n";
    if (line.ends_with('\n')) {
      line.remove_suffix(1);
      if (line.ends_with('\r')) {
        line.remove_suffix(1);
        ending = "\r\n";
      }
    }
    const std::size_t hash = line.find('#');
    const std::string_view content = line.substr(0, hash);
    const std::vector<std::string_view> words = network::split_words(content);
    const bool maps_managed =
        words.size() >= 2 && is_ip_address(words[0]) &&
        std::any_of(words.begin() + 1, words.end(), [&](std::string_view w) { return managed.contains(ascii_lower(w)); });
    // Lines that map no managed name keep their own spacing; only a line that loses a name is
    // rebuilt.
    if (!maps_managed) {
      result.append(line).append(ending);
      continue;
    }
    std::string kept;
    for (auto word = words.begin() + 1; word != words.end(); ++word) {
      if (managed.contains(ascii_lower(*word))) continue;
      if (!kept.empty()) kept.push_back(' ');
      kept.append(*word);
    }
    const bool has_comment = hash != std::string_view::npos;
    if (kept.empty()) {
      if (has_comment) result.append("#").append(line.substr(hash + 1)).append(ending);
      continue;
    }
    result.append(words[0]).append("\t").append(kept);
    if (has_comment) result.append(" #").append(line.substr(hash + 1));
    result.append(ending);
  }
  return result;
}

// Writes names and addresses unchecked, so the caller must have validated them.
// take_out_managed_lines recognises this exact form, so the two must change together.
std::string managed_host_lines(const PinnedHosts& pinned) {
  std::string lines;
  for (const auto& [name, addresses] : pinned) {
    for (const std::string& address : addresses) lines.append(address).append("\t").append(name).push_back('\n');
  }
  return lines;
}

std::optional<std::string> remove_appended_change(std::string_view current, std::string_view applied,
                                                  std::string_view original) {
  if (!applied.starts_with(original)) return std::nullopt;
  // If `original` lacked its final line feed, the first piece here is a bare "\n". That is no
  // mapping, so the function gives up below.
  std::vector<std::string_view> appended = lines_with_ends(applied.substr(original.size()));
  // Sorted for the binary search below, with repeated lines merged into one.
  std::sort(appended.begin(), appended.end());
  appended.erase(std::unique(appended.begin(), appended.end()), appended.end());

  const std::vector<std::string_view> current_lines = lines_with_ends(current);
  std::set<std::string> names;
  for (std::string_view line : appended) {
    std::optional<std::string> name = appended_mapping_name(line);
    // Not found means the line was edited or removed; found twice means one copy may be the
    // user's. Neither can be undone by simple removal.
    if (!name || std::count(current_lines.begin(), current_lines.end(), line) != 1) return std::nullopt;
    names.insert(std::move(*name));
  }

  std::string kept;
  kept.reserve(current.size());
  for (std::string_view line : current_lines) {
    if (std::binary_search(appended.begin(), appended.end(), line)) continue;
    // Another line mapping one of our names: removing only ours would change what it resolves to.
    if (names_any(line, names)) return std::nullopt;
    kept.append(line);
  }
  return kept;
}

// Only lines found in just one of `before` and `after` count: those of `before` must be gone and
// those of `after` present. Lines the user added are ignored, and equal texts give true.
bool shows_replacement(std::string_view current, std::string_view before, std::string_view after) {
  const std::vector<std::string_view> current_lines = lines_with_ends(current);
  const std::vector<std::string_view> before_lines = lines_with_ends(before);
  const std::vector<std::string_view> after_lines = lines_with_ends(after);
  auto holds = [](const std::vector<std::string_view>& lines, std::string_view line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  for (std::string_view line : before_lines) {
    if (!holds(after_lines, line) && holds(current_lines, line)) return false;
  }
  for (std::string_view line : after_lines) {
    if (!holds(before_lines, line) && !holds(current_lines, line)) return false;
  }
  return true;
}

std::optional<std::pair<std::string, std::string>> take_out_managed_lines(std::string_view current,
                                                                          std::string_view applied,
                                                                          std::string_view original) {
  const std::vector<std::string_view> applied_lines = lines_with_ends(applied);
  const std::vector<std::string_view> original_lines = lines_with_ends(original);
  std::vector<std::string_view> ours;
  std::set<std::string> names;
  std::size_t kept = applied_lines.size();
  // Walks back from the end, where the managed lines are appended, and stops at the first line
  // that does not fit. `kept` ends as the number of lines in front of them.
  while (kept > 0) {
    const std::string_view line = applied_lines[kept - 1];
    std::optional<std::string> name = appended_mapping_name(line);
    // Exactly managed_host_lines' form: one tab, a line feed, no other byte.
    if (!name || !line.ends_with('\n') || std::count(line.begin(), line.end(), '\t') != 1 ||
        std::count(line.begin(), line.end(), ' ') != 0 ||
        std::find(original_lines.begin(), original_lines.end(), line) != original_lines.end()) {
      break;
    }
    ours.push_back(line);
    names.insert(std::move(*name));
    --kept;
  }
  if (ours.empty()) return std::nullopt;

  const std::vector<std::string_view> current_lines = lines_with_ends(current);
  std::string reduced_current;
  for (std::string_view line : current_lines) {
    if (std::find(ours.begin(), ours.end(), line) != ours.end()) {
      // Two equal lines leave it open which is ours. A line of ours missing from `current` is
      // accepted, unlike in remove_appended_change.
      if (std::count(current_lines.begin(), current_lines.end(), line) != 1) return std::nullopt;
      continue;
    }
    if (names_any(line, names)) return std::nullopt;
    reduced_current.append(line);
  }
  // Both texts lose the same lines, so a later merge no longer sees a user's line next to ours as
  // a clash.
  std::string reduced_applied;
  for (std::size_t i = 0; i < kept; ++i) reduced_applied.append(applied_lines[i]);
  return std::pair{std::move(reduced_current), std::move(reduced_applied)};
}

}  // namespace brivel::transaction
