/*
 * Gives the update tests a release source on one machine. The openssl program makes certificates,
 * and a server thread uses them to answer HTTPS requests with replies scripted per path; archives
 * and signatures are built in memory. The test's thread and the serving thread share the reply
 * table and request counts under one mutex, and a path's reply has to be set before the client
 * asks for it. Failed setup steps throw through require, while run_shell, wait_idle and
 * enter_private_network report failure in their results.
 */
#include "updates/update_test_support.h"

#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sodium.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>

#include <fmt/core.h>

#include "updates/minisign.h"

namespace brivel::updates::testing {
namespace {

namespace fs = std::filesystem;

// Unlike assert, this also checks in builds with NDEBUG; `what` becomes the exception's text and
// names the failed step.
void require(bool ok, std::string_view what) {
  if (!ok) throw std::runtime_error(std::string(what));
}

}  // namespace

TempFolder::TempFolder() {
  // mkdtemp overwrites the six X characters in place, so it needs a writable string, which then
  // holds the real folder name.
  std::string pattern = (fs::temp_directory_path() / "brivel-updates-XXXXXX").string();
  require(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  // The error_code overload does not throw on a failed removal; an exception leaving a destructor
  // would end the program.
  fs::remove_all(path_, ignored);
}

// Inside single quotes sh expands nothing. A quote in the text closes the string, adds an escaped
// quote and opens it again, so it's becomes 'it'\''s'. Empty text gives '', which is still one
// argument.
std::string shell_quote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

ShellRun run_shell(const std::string& command) {
  ShellRun run;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "re");
  if (pipe == nullptr) return run;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) run.output.append(buffer, n);
  const int status = ::pclose(pipe);
  // A shell killed by a signal has no exit code and gives -1, as does a popen that failed.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TestPki make_test_pki(const fs::path& folder, std::string_view ca_name) {
  const std::string d = shell_quote(folder.string());
  const std::string script = fmt::format(
      "set -e; cd {0}; "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
      "-days 2 -subj {1} -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign; "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr "
      "-subj /CN=localhost; "
      "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nbasicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n' "
      "> server.ext; "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
      "-extfile server.ext",
      d, shell_quote(fmt::format("/CN={}", ca_name)));
  const ShellRun made = run_shell(script);
  require(made.status == 0, "openssl: " + made.output);
  std::ifstream ca(folder / "ca.pem");
  TestPki pki;
  pki.ca_pem.assign(std::istreambuf_iterator<char>(ca), {});
  // Only paths are returned for the server's files, so `folder` has to exist until
  // LoopbackHttpsServer has loaded them.
  pki.server_certificate = folder / "server.pem";
  pki.server_key = folder / "server.key";
  return pki;
}

LoopbackHttpsServer::LoopbackHttpsServer(const fs::path& certificate, const fs::path& key, int port) {
  ::signal(SIGPIPE, SIG_IGN);  // a client that gives up must not end the test
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  require(context != nullptr && SSL_CTX_use_certificate_chain_file(context, certificate.c_str()) == 1 &&
              SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) == 1,
          "server certificate");
  context_ = context;
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t length = sizeof address;
  // With port 0 the kernel picks a free port during bind, and getsockname writes it back into
  // `address`. Once listen succeeds, a client can connect even before serve first accepts; it
  // waits in the queue.
  require(listener_ >= 0 && ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              ::listen(listener_, 16) == 0 &&
              ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0,
          "listen");
  port_ = ntohs(address.sin_port);
  // Started last, since serve reads listener_ and context_ without a lock.
  thread_ = std::thread([this] { serve(); });
}

LoopbackHttpsServer::~LoopbackHttpsServer() {
  // The thread has to end before the socket and context it uses are released. An idle serve sees
  // stop_ within about 50 ms; a connection in progress is finished first.
  stop_ = true;
  thread_.join();
  ::close(listener_);
  SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

void LoopbackHttpsServer::reply(const std::string& path, Reply reply) {
  std::lock_guard lock(mutex_);
  // Replaces any earlier reply for the path; a request already being answered keeps its own copy.
  replies_[path] = std::move(reply);
}

std::string LoopbackHttpsServer::url(std::string_view path) const {
  return fmt::format("https://127.0.0.1:{}{}", port_, path);
}

int LoopbackHttpsServer::requests(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto found = counts_.find(path);
  // Requests answered with 404 are counted too, so 0 means the path was not asked for.
  return found == counts_.end() ? 0 : found->second;
}

void LoopbackHttpsServer::serve() {
  while (!stop_) {
    pollfd waiting{listener_, POLLIN, 0};
    // The 50 ms timeout lets the loop look at stop_ when no client comes.
    if (::poll(&waiting, 1, 50) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counted before the handshake, so a client that refuses the certificate raises connections()
    // but not requests().
    ++connections_;
    // Five seconds per blocking read or write: without a limit, a silent client would hold the
    // only serving thread, and the destructor's join with it.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    answer(fd);
    ::close(fd);
  }
}

void LoopbackHttpsServer::answer(int fd) {
  // Frees the TLS state on every return below. SSL_set_fd does not pass ownership of the socket,
  // so serve closes it.
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(static_cast<SSL_CTX*>(context_)), &SSL_free);
  SSL_set_fd(ssl.get(), fd);
  if (SSL_accept(ssl.get()) != 1) return;
  std::string request;
  char buffer[4096];
  // A read may end in the middle of a header, so bytes are gathered until the blank line that ends
  // the headers. The size limit stops a request that never sends one.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    const int n = SSL_read(ssl.get(), buffer, sizeof buffer);
    if (n <= 0) return;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  // The path lies between the first two spaces: in "GET /a HTTP/1.1" start is 4 and the next space
  // is at 6, so two characters are taken. A query string stays in the path and has to be part of
  // the key given to reply().
  const std::size_t start = request.find(' ') + 1;
  const std::string path = request.substr(start, request.find(' ', start) - start);
  Reply reply{404, "not found", Reply::Mode::Whole, ""};
  {
    // The reply is copied under the lock and sent after it is released, so a slow Trickle does not
    // block reply() or requests().
    std::lock_guard lock(mutex_);
    ++counts_[path];
    if (auto found = replies_.find(path); found != replies_.end()) reply = found->second;
  }
  const std::string location = reply.location.empty() ? "" : fmt::format("Location: {}\r\n", reply.location);
  // Content-Length gives the whole body's size in each mode, which lets a client notice that
  // CutShort ended early.
  const std::string head = fmt::format("HTTP/1.1 {} Status\r\nContent-Length: {}\r\n{}Connection: close\r\n\r\n",
                                       reply.status, reply.body.size(), location);
  auto send = [&](std::string_view bytes) {
    // Empty text counts as sent without calling SSL_write, whose behaviour for zero bytes is
    // undefined.
    return bytes.empty() || SSL_write(ssl.get(), bytes.data(), static_cast<int>(bytes.size())) > 0;
  };
  if (!send(head)) return;
  switch (reply.mode) {
    case Reply::Mode::Whole:
      send(reply.body);
      // Sends the TLS closing alert; the other two modes end the connection without it.
      SSL_shutdown(ssl.get());
      break;
    case Reply::Mode::CutShort:
      // Integer division rounds down: a 5-byte body sends 2 bytes.
      send(std::string_view(reply.body).substr(0, reply.body.size() / 2));
      break;
    case Reply::Mode::Trickle:
      // Checking stop_ before each byte keeps the destructor from waiting for a long body.
      for (std::size_t i = 0; i < reply.body.size() && !stop_; ++i) {
        if (!send(std::string_view(reply.body).substr(i, 1))) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      break;
  }
}

TestSigner::TestSigner() {
  // sodium_init returns 1 when the library is already initialised, so later signers pass as well.
  require(sodium_init() >= 0, "sodium");
  crypto_sign_keypair(public_.data(), secret_.data());
  randombytes_buf(id_.data(), id_.size());
}

std::string TestSigner::key_id_hex() const {
  std::uint64_t id = 0;
  // The id is read as a little-endian number, last byte first: bytes 01 02 03 04 05 06 07 08 print
  // as 0807060504030201.
  for (int i = 7; i >= 0; --i) id = (id << 8) | id_[static_cast<std::size_t>(i)];
  return fmt::format("{:016X}", id);
}

std::string TestSigner::public_key_file() const {
  // The encoded record is 2 bytes of algorithm, 8 of key id and 32 of public key: 42 bytes, or 56
  // base64 characters.
  std::string raw = "Ed";
  raw.append(reinterpret_cast<const char*>(id_.data()), id_.size());
  raw.append(reinterpret_cast<const char*>(public_.data()), public_.size());
  return fmt::format("untrusted comment: minisign public key {}\n{}\n", key_id_hex(), encode_base64(raw));
}

// Encodes the whole two-line file, so the key inside it is base64 twice over.
std::string TestSigner::pubkey_setting() const { return encode_base64(public_key_file()); }

std::string TestSigner::sign(std::string_view data, std::string_view trusted_comment, Options options) const {
  std::string message(data);
  // The default form signs the 64-byte BLAKE2b hash of the data; legacy signs the data directly.
  // The "ED" or "Ed" tag below tells the verifier which one to check.
  if (!options.legacy) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    message.assign(reinterpret_cast<const char*>(hash.data()), hash.size());
  }
  std::array<unsigned char, 64> signature{};
  crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), secret_.data());
  // Another id changes only the label: secret_ still signs, so a test can cause an id mismatch
  // with an otherwise valid signature.
  const std::array<unsigned char, 8> id = options.key_id.value_or(id_);
  std::string line = options.legacy ? "Ed" : "ED";
  line.append(reinterpret_cast<const char*>(id.data()), id.size());
  line.append(reinterpret_cast<const char*>(signature.data()), signature.size());
  // The second signature covers the first one's 64 raw bytes followed by the trusted comment. That
  // ties the two together: an edited comment, or one taken from another signature, does not
  // verify.
  std::string global_message(reinterpret_cast<const char*>(signature.data()), signature.size());
  global_message += trusted_comment;
  std::array<unsigned char, 64> global{};
  crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(global_message.data()),
                       global_message.size(), secret_.data());
  return fmt::format("untrusted comment: signature from a test key\n{}\ntrusted comment: {}\n{}\n",
                     encode_base64(line), trusted_comment,
                     encode_base64(std::string_view(reinterpret_cast<const char*>(global.data()), global.size())));
}

std::string release_comment(std::string_view version) {
  return fmt::format("timestamp:1767225600\tfile:Brivel.app.tar.gz\tversion:{}", version);
}

std::string make_archive(const std::vector<ArchiveEntry>& entries) {
  // libarchive writes into a fixed buffer and fails when it is full, so room is reserved up front:
  // 1 MiB, plus twice the content and 4096 bytes for each entry.
  std::size_t total = 1 << 20;
  for (const ArchiveEntry& e : entries) total += e.content.size() * 2 + 4096;
  std::string buffer(total, '\0');
  std::size_t used = 0;
  std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(), &archive_write_free);
  require(archive_write_add_filter_gzip(writer.get()) == ARCHIVE_OK &&
              archive_write_set_format_pax_restricted(writer.get()) == ARCHIVE_OK &&
              archive_write_open_memory(writer.get(), buffer.data(), buffer.size(), &used) == ARCHIVE_OK,
          "archive");
  for (const ArchiveEntry& e : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), &archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.name.c_str());
    archive_entry_set_perm(entry.get(), e.mode);
    switch (e.kind) {
      case ArchiveEntry::Kind::Folder:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        break;
      case ArchiveEntry::Kind::File:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.content.size()));
        break;
      case ArchiveEntry::Kind::Link:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), e.content.c_str());
        break;
      case ArchiveEntry::Kind::HardLink:
        // A hard link is a regular entry that names its target and carries no data of its own.
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_hardlink(entry.get(), e.content.c_str());
        break;
      case ArchiveEntry::Kind::Fifo:
        archive_entry_set_filetype(entry.get(), AE_IFIFO);
        break;
    }
    // Warnings are accepted; ARCHIVE_FAILED and ARCHIVE_FATAL are lower values and throw.
    require(archive_write_header(writer.get(), entry.get()) >= ARCHIVE_WARN, "archive header");
    // For links `content` was already used as the target, so only files write it as data.
    if (e.kind == ArchiveEntry::Kind::File && !e.content.empty()) {
      require(archive_write_data(writer.get(), e.content.data(), e.content.size()) ==
                  static_cast<la_ssize_t>(e.content.size()),
              "archive data");
    }
  }
  // Closing flushes the compressor's remaining output, so `used` is final only afterwards and the
  // buffer is cut to it then.
  require(archive_write_close(writer.get()) == ARCHIVE_OK, "archive close");
  buffer.resize(used);
  return buffer;
}

std::vector<ArchiveEntry> bundle_entries(std::string_view program) {
  using Kind = ArchiveEntry::Kind;
  // Folders such as Resources and Kit.framework have no entry of their own, so an extractor has to
  // create missing parents. Kit resolves through two links: Versions/Current/Kit, then
  // Versions/A/Kit.
  return {
      {"Brivel.app/", Kind::Folder, "", 0755},
      {"Brivel.app/Contents/", Kind::Folder, "", 0755},
      {"Brivel.app/Contents/Info.plist", Kind::File, "<plist version=\"1.0\"><dict/></plist>\n", 0644},
      {"Brivel.app/Contents/MacOS/", Kind::Folder, "", 0755},
      {"Brivel.app/Contents/MacOS/pathmere", Kind::File, std::string(program), 0755},
      {"Brivel.app/Contents/Frameworks/Kit.framework/Versions/A/Kit", Kind::File, "kit", 0755},
      {"Brivel.app/Contents/Frameworks/Kit.framework/Versions/Current", Kind::Link, "A", 0755},
      {"Brivel.app/Contents/Frameworks/Kit.framework/Kit", Kind::Link, "Versions/Current/Kit", 0755},
      {"Brivel.app/Contents/Resources/brivel.png", Kind::File, "png", 0644},
  };
}

Result<void> RecordingPage::emit(std::string_view event, std::string payload) {
  std::lock_guard lock(mutex_);
  // Other events are not stored, so indexes into payloads_ count status events alone.
  if (event == kUpdateStatusEvent) payloads_.push_back(std::move(payload));
  changed_.notify_all();
  return {};
}

std::vector<std::string> RecordingPage::payloads() const {
  std::lock_guard lock(mutex_);
  return payloads_;
}

std::optional<std::string> RecordingPage::wait_idle(std::size_t after, std::chrono::seconds limit) {
  std::unique_lock lock(mutex_);
  std::optional<std::string> found;
  // The condition is tested before the first wait, so a payload that has already arrived is found
  // at once. With `after` 2 the search starts at the third payload; a timeout leaves `found`
  // empty.
  changed_.wait_for(lock, limit, [&] {
    for (std::size_t i = after; i < payloads_.size(); ++i) {
      if (payloads_[i].starts_with("{\"busy\":false")) {
        found = payloads_[i];
        return true;
      }
    }
    return false;
  });
  return found;
}

bool enter_private_network() {
  // Moves the calling thread; threads it starts later inherit the namespace, so this belongs
  // before the server is created.
  if (::unshare(CLONE_NEWNET) != 0) return false;
  const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (control < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // A new namespace starts with loopback down. The current flags are read first so that adding
  // IFF_UP keeps the others.
  bool up = ::ioctl(control, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  up = up && ::ioctl(control, SIOCSIFFLAGS, &request) == 0;
  ::close(control);
  return up;
}

}  // namespace brivel::updates::testing
