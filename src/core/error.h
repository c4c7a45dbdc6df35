#pragma once
// Error is the one failure value of the system: a chain of context sentences, outermost first, and the
// system's errno when the failure came from the system. Result<T> carries either a value or an Error.
// Values only; safe to copy between threads.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brivel {

class Error {
 public:
  // A plain failure with one sentence.
  static Error message(std::string sentence);
  // The system's refusal: "{strerror} (os error {n})", optionally followed by a detail
  // (" at path /x/.tmpAb12cd"). The errno stays visible through every context added later.
  static Error system(int errnum, std::string_view detail = {});
  // The current errno as a system error.
  static Error last_system(std::string_view detail = {});

  // Adds an outer sentence saying what the caller was doing.
  Error context(std::string sentence) const&;
  Error context(std::string sentence) &&;

  // The outermost sentence: what the user is shown.
  const std::string& display() const { return sentences_.front(); }
  // Every sentence, outermost first, joined by ": ".
  std::string chain() const;
  const std::vector<std::string>& sentences() const { return sentences_; }

  std::optional<int> os_error() const { return os_error_; }
  bool is_not_found() const;

  bool operator==(const Error&) const = default;

 private:
  Error() = default;
  std::vector<std::string> sentences_;  // never empty
  std::optional<int> os_error_;
};

template <typename T>
using Result = std::expected<T, Error>;

// Shorthand for `return fail("...")` in functions returning Result<T>.
inline std::unexpected<Error> fail(std::string sentence) {
  return std::unexpected(Error::message(std::move(sentence)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

}  // namespace brivel
