/*
 * Passes changes from runs that may not write the world to a later run that may, as one small file
 * per request. queue_user_request() writes the file; apply_user_requests() parses it, changes the
 * World in memory and removes it. parse_request() stands at both ends, so the writer refuses what
 * the reader would drop. The folder must be installed first, because queueing does not create it.
 */
#include "sim/user_requests.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <sstream>

#include <fmt/core.h>

#include "platform/files.h"
#include "platform/unique_fd.h"
#include "sim/service_programs.h"
#include "sim/vpn_connection.h"

namespace brivel::sim {
namespace {

constexpr std::size_t kMaxRequests = 64;
constexpr std::size_t kMaxRequestBytes = 256;

// "start ID" or "stop ID"; or "open" with open's one or two arguments, one a line (an application's
// name may hold spaces).
struct UserRequest {
  std::string verb;
  std::string id;
  std::vector<std::string> open_args;
};

// Checks the command line's arguments and, through parse_request(), those read back from a file.
bool is_open_form(const std::vector<std::string>& args) {
  if (args.size() == 1) return args[0].starts_with("https://") || args[0].starts_with("x-apple.systempreferences:");
  return args.size() == 2 && (args[0] == "-a" || args[0] == "-b") && !args[1].empty();
}

std::optional<UserRequest> parse_request(std::string_view text) {
  if (text.size() > kMaxRequestBytes) return std::nullopt;
  if (text.starts_with("open\n")) {
    UserRequest request{"open", "", {}};
    std::istringstream lines{std::string(text.substr(5))};
    // Each line becomes one argument, so "open\n-a\nTextEdit\n" gives "-a" and "TextEdit". A line
    // break inside an argument makes an extra line, and is_open_form() then refuses the list.
    for (std::string line; std::getline(lines, line);) request.open_args.push_back(line);
    if (!text.ends_with('\n') || !is_open_form(request.open_args)) return std::nullopt;
    return request;
  }
  std::istringstream words{std::string(text)};
  UserRequest request;
  std::string extra;
  // Exactly two words are wanted: "start" alone fails the first read and "start a b" leaves an
  // extra word, so both are refused.
  if (!(words >> request.verb >> request.id) || (words >> extra)) return std::nullopt;
  if (request.verb != "start" && request.verb != "stop") return std::nullopt;
  return request;
}

}  // namespace

std::filesystem::path user_request_folder(const std::filesystem::path& sysroot) {
  return sysroot / ".sim" / "user-requests";
}

Result<void> install_login_item_folder(const std::filesystem::path& sysroot) {
  return install_shared_folder(sysroot / ".sim" / "login-items");
}

Result<void> install_user_request_folder(const std::filesystem::path& sysroot) {
  return install_shared_folder(user_request_folder(sysroot));
}

Result<void> install_shared_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder.parent_path(), ec);
  if (ec) return fail(Error::system(ec.value(), " at path " + folder.parent_path().string()));
  if (::mkdir(folder.c_str(), 01733) != 0 && errno != EEXIST) return fail(Error::last_system(" at path " + folder.string()));
  struct stat info {};
  // lstat does not follow a link, so a link or another user's folder in this place is refused
  // before the chmod below, which would follow it.
  if (::lstat(folder.c_str(), &info) != 0) return fail(Error::last_system(" at path " + folder.string()));
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    return fail(fmt::format("{} is not the simulated Mac's own folder", folder.string()));
  }
  // mkdir's mode is cut by the umask, and a folder that was already there may have another mode;
  // this sets the exact bits in both cases.
  if (::chmod(folder.c_str(), 01733) != 0) return fail(Error::last_system(" at path " + folder.string()));
  return {};
}

bool is_user_request(const Program& program, const std::vector<std::string>& args) {
  if (program.mac_path == "/usr/bin/open") return is_open_form(args);
  return program.mac_path == "/usr/sbin/scutil" && args.size() == 3 && args[0] == "--nc" &&
         (args[1] == "start" || args[1] == "stop");
}

Result<void> queue_user_request(const std::filesystem::path& sysroot, const std::vector<std::string>& args) {
  static std::atomic<int> counter{0};
  std::string text;
  if (is_open_form(args)) {
    text = "open\n";
    for (const std::string& arg : args) text += arg + "\n";
  } else {
    // Relies on is_user_request() having accepted the arguments; with fewer than three, at()
    // throws.
    text = fmt::format("{} {}\n", args.at(1), args.at(2));
  }
  if (!parse_request(text)) return fail("scutil: the request cannot be queued");
  // Names sort by time, so requests apply in the order they were made.
  const std::filesystem::path file = user_request_folder(sysroot) / fmt::format("{:020}-{}-{}", now_ms(), ::getpid(), counter++);
  // The zero-padded time in the name makes text order match number order: unpadded, 1000 would
  // sort before 999. O_EXCL fails rather than write into a file that is already there.
  platform::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return fail(Error::last_system(" at path " + file.string()));
  if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    Error error = Error::last_system(" at path " + file.string());
    ::unlink(file.c_str());
    return fail(error);
  }
  return {};
}

void apply_user_requests(const std::filesystem::path& sysroot, World& world) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  // A folder that cannot be opened sets ec and gives an empty range, so nothing is applied. Paths
  // are gathered first so that no file is unlinked while the folder is being read.
  for (const auto& entry : std::filesystem::directory_iterator(user_request_folder(sysroot), ec)) {
    files.push_back(entry.path());
    if (files.size() >= kMaxRequests) break;
  }
  std::sort(files.begin(), files.end());
  for (const std::filesystem::path& file : files) {
    // Not a regular file, too long, or not a request: removed unread (root may unlink in a sticky folder).
    Result<std::string> text = platform::read_regular_file(file);
    std::optional<UserRequest> request = text ? parse_request(*text) : std::nullopt;
    if (request) {
      if (request->verb == "open") {
        (void)open_application(world, request->open_args);
      } else if (request->verb == "start") {
        // The reply is dropped; an unknown id leaves the world as it was.
        nc_start(world, request->id);
      } else {
        nc_stop(world, request->id);
      }
    }
    ::unlink(file.c_str());
  }
}

}  // namespace brivel::sim
