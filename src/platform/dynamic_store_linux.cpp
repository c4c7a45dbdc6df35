// The Linux stand-in of the dynamic store: a folder of the simulated Mac with one XML property list
// per key. Every change is a new file renamed into place, so readers in other processes (the sim's
// scutil, the helper, the routing daemon) never see half a value.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <fstream>
#include <sstream>

#include <fmt/core.h>

#include "platform/dynamic_store.h"
#include "platform/system_path.h"

namespace brivel::platform {
namespace {

bool is_plain_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

std::string encode_key(std::string_view key) {
  std::string name;
  for (unsigned char c : key) {
    if (is_plain_byte(c)) {
      name += static_cast<char>(c);
    } else {
      name += fmt::format("%{:02X}", c);
    }
  }
  return name + ".plist";
}

std::optional<std::string> decode_name(std::string_view name) {
  if (!name.ends_with(".plist")) return std::nullopt;
  name.remove_suffix(6);
  std::string key;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '%') {
      key += name[i];
      continue;
    }
    if (i + 2 >= name.size()) return std::nullopt;
    std::string hex(name.substr(i + 1, 2));
    if (!std::isxdigit(static_cast<unsigned char>(hex[0])) || !std::isxdigit(static_cast<unsigned char>(hex[1]))) {
      return std::nullopt;
    }
    key += static_cast<char>(std::stoi(hex, nullptr, 16));
    i += 2;
  }
  return key;
}

Result<void> write_atomically(const std::filesystem::path& target, std::string_view bytes) {
  std::string temp = (target.parent_path() / ".tmpXXXXXX").string();
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return fail(Error::last_system());
  std::string_view rest = bytes;
  while (!rest.empty()) {
    ssize_t written = ::write(fd, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) {
      Error error = Error::last_system();
      ::close(fd);
      ::unlink(temp.c_str());
      return fail(error);
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  ::fchmod(fd, 0644);
  ::close(fd);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    Error error = Error::last_system();
    ::unlink(temp.c_str());
    return fail(error);
  }
  return {};
}

class FolderDynamicStore final : public DynamicStore {
 public:
  explicit FolderDynamicStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

  Result<std::optional<std::string>> copy_value_xml(std::string_view key) override {
    std::filesystem::path file = folder_ / encode_key(key);
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return std::optional<std::string>();
      return fail(Error::last_system().context("Ошибка SystemConfiguration"));
    }
    std::string bytes;
    char buffer[8192];
    while (true) {
      ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        Error error = Error::last_system();
        ::close(fd);
        return fail(error.context("Ошибка SystemConfiguration"));
      }
      if (got == 0) break;
      bytes.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return std::optional<std::string>(std::move(bytes));
  }

  Result<void> set_value_xml(std::string_view key, std::string_view xml) override {
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    if (ec) return fail(Error::system(ec.value()));
    return write_atomically(folder_ / encode_key(key), xml);
  }

  Result<void> remove_value(std::string_view key) override {
    std::filesystem::path file = folder_ / encode_key(key);
    if (::unlink(file.c_str()) != 0) return fail(Error::last_system());
    return {};
  }

  Result<std::vector<std::string>> copy_key_list(std::string_view pattern) override {
    std::vector<std::string> keys;
    std::error_code ec;
    std::filesystem::directory_iterator entries(folder_, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return fail(Error::system(ec.value()).context("Ошибка SystemConfiguration"));
    }
    if (!ec) {
      for (const auto& entry : entries) {
        if (std::optional<std::string> key = decode_name(entry.path().filename().string())) keys.push_back(std::move(*key));
      }
    }
    std::sort(keys.begin(), keys.end());
    return match_keys(keys, pattern);
  }

 private:
  std::filesystem::path folder_;
};

}  // namespace

std::filesystem::path dynamic_store_folder() { return sysroot() / ".sim" / "dynamic-store"; }

Result<std::unique_ptr<DynamicStore>> open_system_dynamic_store(std::string_view) {
  return std::make_unique<FolderDynamicStore>(dynamic_store_folder());
}

}  // namespace brivel::platform
