/*
 * Builds errors from the inside out: a factory sets the innermost sentence and each context call
 * puts another in front. Only system records an errno, and context carries it along untouched.
 */
#include "core/error.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace brivel {

Error Error::message(std::string sentence) {
  Error error;
  error.sentences_.push_back(std::move(sentence));
  return error;
}

Error Error::system(int errnum, std::string_view detail) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in `buffer`.
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  std::string sentence = std::string(text) + " (os error " + std::to_string(errnum) + ")";
  sentence += detail;
  Error error = message(std::move(sentence));
  error.os_error_ = errnum;
  return error;
}

// Call this right after the failing call, since another library call in between may overwrite
// errno.
Error Error::last_system(std::string_view detail) { return system(errno, detail); }

Error Error::context(std::string sentence) const& {
  // The named copy is turned into an rvalue to reach the overload below, so the original error
  // stays unchanged.
  Error copy = *this;
  return std::move(copy).context(std::move(sentence));
}

Error Error::context(std::string sentence) && {
  sentences_.insert(sentences_.begin(), std::move(sentence));
  return std::move(*this);
}

std::string Error::chain() const {
  std::string out;
  for (const std::string& sentence : sentences_) {
    if (!out.empty()) out += ": ";
    out += sentence;
  }
  return out;
}

bool Error::is_not_found() const { return os_error_ == ENOENT; }

}  // namespace brivel
