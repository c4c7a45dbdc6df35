/*
 * Serves an application's windows to a browser over HTTP on the loopback interface, with one poll
 * loop in place of a window system. A window is a record with a random key, and a request reaches
 * commands or window operations only with the key of a live window. The loop works on windows and
 * connections without a lock, so events and command replies are posted to a queue whose eventfd
 * wakes it. A connection carries one request and is then closed, while an event stream stays open.
 * start() comes first, since it makes the proxy and the port.
 */
#include "tests/loopback_host/loopback_shell.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/text.h"
#include "tests/loopback_host/http_request.h"
#include "tests/loopback_host/transport_script.h"
#include "desktop/shell/task_queue.h"

namespace brivel::desktop {

namespace {

using Clock = std::chrono::steady_clock;
using loopback::RequestHead;

// A request must arrive whole within this time, and an answer be taken within it.
constexpr auto kRequestTimeLimit = std::chrono::seconds(10);
// Open event streams count too, so a page that keeps many streams leaves less room for its
// requests.
constexpr std::size_t kMaxConnections = 64;
// An event stream whose reader falls this far behind is closed.
constexpr std::size_t kMaxStreamBacklog = 32 * 1024 * 1024;
// What follows the prefix is the command name, so /__brivel/invoke/ping runs ping; after the
// window prefix it is the operation.
constexpr std::string_view kInvokePrefix = "/__brivel/invoke/";
constexpr std::string_view kWindowPrefix = "/__brivel/window/";
constexpr std::string_view kEventsPath = "/__brivel/events";

std::string quoted(std::string_view text) {
  std::string out;
  json::append_quoted(out, text);
  return out;
}

// Reads errno, so call it before anything else that may change it.
Error system_error(std::string_view what) { return Error::system(errno).context(std::string(what)); }

// Turns 32 random bytes into 64 hex digits, which need no escaping in an address or a header
// field; byte 0xA3 becomes a3. getrandom may give fewer bytes than asked for, so the loop goes on
// from got.
std::string new_key() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    key += kHex[b >> 4];
    key += kHex[b & 15];
  }
  return key;
}

// Equal length keys compared without an early exit.
bool same_key(std::string_view a, std::string_view b) {
  // Keys from new_key() all have 64 characters, so a text of another length cannot match.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // XOR leaves a bit wherever two characters differ and OR keeps it, so diff is 0 only if all of
  // them are equal.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The page server chooses its own status, so one that is not listed still gets a complete status
// line.
std::string_view reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 422: return "Unprocessable Content";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

// Builds the whole response as bytes. Content-Length counts bytes, not characters, and Connection:
// close matches the loop, which drops the connection once the answer is written. Without a policy
// the header is left out.
std::string response(int status, std::string_view type, std::string_view body,
                     const std::optional<std::string>& policy = std::nullopt) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason(status)) + "\r\n";
  out += "Content-Type: " + std::string(type) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (policy) out += "Content-Security-Policy: " + *policy + "\r\n";
  out += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

std::string json_response(int status, std::string_view json) {
  return response(status, "application/json; charset=utf-8", json);
}

// The message becomes a JSON string, so the page can parse a refusal as it parses a command's
// answer.
std::string refusal(int status, std::string_view text) { return json_response(status, quoted(text)); }

// Names the charset for text so that the browser need not guess: text/html becomes "text/html;
// charset=utf-8", while image/png stays as it is.
std::string typed(std::string_view media_type) {
  if (media_type.starts_with("text/") || media_type == "application/json" || media_type == "image/svg+xml") {
    return std::string(media_type) + "; charset=utf-8";
  }
  return std::string(media_type);
}

// The command name part of an invoke path: a plain identifier, nothing to decode.
bool is_command_name(std::string_view name) {
  // The name is used without percent-decoding: get_state passes, while get/state and get%20state
  // do not.
  if (name.empty() || name.size() > 128) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  }
  return true;
}

// Owns one file descriptor, with -1 for none. A move leaves -1 behind, so each descriptor is
// closed once, and the declared move operations rule out copies.
struct Descriptor {
  int fd = -1;
  explicit Descriptor(int f = -1) : fd(f) {}
  Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      if (fd >= 0) ::close(fd);
      fd = std::exchange(other.fd, -1);
    }
    return *this;
  }
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

class Host;

// A window as a record, since the browser does the drawing: show() sets a flag and several other
// requests only check that the window exists. Callers hold it by shared_ptr and may keep it after
// the window is gone; Host::destroy() clears exists_ to tell them.
class HostWindow final : public Window {
 public:
  HostWindow(Host& host, WindowSettings settings, std::string key)
      : host_(host), settings_(std::move(settings)), key_(std::move(key)) {
    visible_ = settings_.visible;
  }
  const std::string& label() const override { return settings_.label; }
  bool exists() const override { return exists_; }
  bool is_minimized() const override { return false; }
  bool is_visible() const override { return visible_; }
  Result<void> show() override { return request([&] { visible_ = true; }); }
  Result<void> unminimize() override { return request([] {}); }
  Result<void> set_focus() override { return request([] {}); }
  Result<void> center() override { return request([] {}); }
  Result<void> close() override;
  // The page's frame is the browser's; the host keeps no frame to restore.
  bool restore_frame(std::string_view) override { return false; }
  void save_frame(std::string_view) override {}
  void set_frame_autosave_name(std::string_view) override {}
  void show_file_panel(const FilePanel&, FilePanelDone done) override {
    // The answer comes inside this call, so done runs before the caller gets control back.
    done(fail("Файловые панели недоступны в браузере."));
  }

  const WindowSettings& settings() const { return settings_; }
  const std::string& key() const { return key_; }

 private:
  friend class Host;
  // Runs apply only while the window exists and fails afterwards. An empty lambda makes a request
  // that succeeds without any effect.
  template <class F>
  Result<void> request(F apply) {
    if (!exists_) return fail("Окно уже закрыто.");
    apply();
    return {};
  }
  // The host must outlive the record's use, because close() goes through this reference.
  Host& host_;
  WindowSettings settings_;
  std::string key_;
  bool exists_ = true;
  bool visible_ = false;
};

// One browser connection. Bytes gather in the input until head and body are complete; then an
// answer is queued, a command is waited for, or events are streamed. The loop erases the
// connection when close_when_written is set and nothing is left to send, so other code drops one
// by setting the flag and clearing the output. That keeps references to connections valid while a
// request is handled.
struct Connection {
  Descriptor socket;
  std::uint64_t id = 0;
  Clock::time_point deadline;
  std::string in;
  // Empty until the blank line has arrived. head_size includes that blank line, so the body starts
  // right at that offset.
  std::optional<RequestHead> head;
  std::size_t head_size = 0;
  std::size_t body_size = 0;
  std::string out;
  bool waiting = false;    // a command is running; its answer comes later
  bool streaming = false;  // an event stream: written to until closed
  std::string window_label;
  bool close_when_written = false;
};

class Host final : public LoopbackShell {
 public:
  explicit Host(AppBuilder builder) : builder_(std::move(builder)) {}
  // From here on posts fail, so a proxy kept by another thread cannot queue a task for a destroyed
  // host.
  ~Host() override { queue_->tasks.close(); }

  Result<void> start();

  const SharedState& state() const override { return builder_.state; }
  const AppContext& context() const override { return builder_.context; }
  std::shared_ptr<EventLoopProxy> proxy() override { return proxy_; }
  Result<void> emit(std::string_view event, std::string payload_json) override;
  std::shared_ptr<Window> window(std::string_view label) override;
  Result<std::shared_ptr<Window>> create_window(const WindowSettings& settings) override;
  Result<void> show_application() override { return {}; }
  void set_accessory_policy() override {}
  Result<void> write_clipboard(std::string_view text) override {
    // The text stays inside the host, and its own mutex lets it be read and written outside the
    // loop's thread.
    std::lock_guard lock(clipboard_mutex_);
    clipboard_ = text;
    return {};
  }
  int run(RunEventHandler handler) override;
  // Only records the request; run() offers it to the event handler, which may prevent it.
  void request_exit(int code) override { exit_requests_.push_back(code); }
  // Here a restart is an exit with code 0; the host does not start anything again.
  void restart() override { exit_requests_.push_back(0); }

  std::uint16_t port() const override { return port_; }
  std::string page_address(std::string_view label) const override;
  std::string clipboard_text() const override {
    std::lock_guard lock(clipboard_mutex_);
    return clipboard_;
  }

  void close_request(HostWindow& window);

 private:
  // Shared with the proxy, so a proxy that outlives the host still finds a closed queue to refuse
  // its tasks.
  struct Queue {
    TaskQueue<std::function<void()>> tasks;
    int wake_fd = -1;
  };
  class Proxy final : public EventLoopProxy {
   public:
    Proxy(std::shared_ptr<Queue> queue, Host& host) : queue_(std::move(queue)), host_(host) {}
    Result<void> post(std::function<void()> task) override {
      const int wake_fd = queue_->wake_fd;
      // An eventfd adds up what is written, so many posts before the loop wakes cost one wake-up,
      // and drain() then takes all their tasks.
      const auto wake = [wake_fd](Pushed) {
        std::uint64_t one = 1;
        // A full counter already means "wake up".
        (void)!::write(wake_fd, &one, sizeof one);
      };
      if (queue_->tasks.push_then(std::move(task), wake) == Pushed::Closed) {
        return fail("Цикл событий приложения уже завершён.");
      }
      return {};
    }
    Result<void> post_to_shell(std::function<void(Shell&)> task) override {
      // The reference is valid when the task runs, since only the host's own drain() runs it.
      return post([task = std::move(task), &host = host_] { task(host); });
    }

   private:
    std::shared_ptr<Queue> queue_;
    Host& host_;
  };

  void accept_all();
  void read_from(Connection& c);
  void handle(Connection& c);
  // Queues the bytes instead of sending them; the loop writes as the socket takes them and closes
  // afterwards. With the flag set, further input is discarded.
  void answer(Connection& c, std::string bytes) {
    c.out += bytes;
    c.close_when_written = true;
  }
  void handle_command(Connection& c, const HostWindow& window, std::string_view name, std::string_view body);
  void handle_window_request(Connection& c, HostWindow& window, std::string_view op, std::string_view body);
  void serve_asset(Connection& c, std::string_view path, bool with_body);
  HostWindow* window_for_key(std::string_view key);
  void destroy(HostWindow& window);
  void write_to(Connection& c);
  int drain();
  void stream(std::string_view label, std::string_view block);

  AppBuilder builder_;
  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
  std::shared_ptr<Proxy> proxy_;
  Descriptor listener_;
  Descriptor wake_;
  std::uint16_t port_ = 0;
  // The exact Host and Origin values a request must show; start() sets them once the port is
  // known.
  std::string host_field_;
  std::string origin_;
  // A closed window stays here until another with its label replaces it, so a lookup must check
  // exists_ too.
  std::map<std::string, std::shared_ptr<HostWindow>, std::less<>> windows_;
  // Keyed by a running id, because the system reuses descriptor numbers: a late reply for a closed
  // connection then cannot reach a newer one.
  std::map<std::uint64_t, Connection> connections_;
  std::uint64_t next_id_ = 1;
  std::vector<std::optional<int>> exit_requests_;
  Menu menu_;
  mutable std::mutex clipboard_mutex_;
  std::string clipboard_;
};

// Success means that the request was passed on, not that the window is gone: a handler may prevent
// it, or the page may decide later.
Result<void> HostWindow::close() {
  if (!exists_) return fail("Окно уже закрыто.");
  host_.close_request(*this);
  return {};
}

Result<void> Host::start() {
  // Nonblocking, so neither the loop's read nor a write to a full counter can hang.
  wake_ = Descriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake_.fd < 0) return fail(system_error("cannot create the host's wake-up descriptor"));
  queue_->wake_fd = wake_.fd;
  proxy_ = std::make_shared<Proxy>(queue_, *this);
  listener_ = Descriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (listener_.fd < 0) return fail(system_error("cannot create the host's socket"));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free one, so several hosts can run side by side; getsockname()
  // below tells which it was.
  address.sin_port = 0;
  if (::bind(listener_.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_.fd, 64) != 0) {
    return fail(system_error("cannot listen on 127.0.0.1"));
  }
  socklen_t size = sizeof address;
  if (::getsockname(listener_.fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return fail(system_error("cannot read the host's port"));
  }
  port_ = ntohs(address.sin_port);
  host_field_ = "127.0.0.1:" + std::to_string(port_);
  origin_ = "http://" + host_field_;
  // Comes last because the factory receives the host itself and may use its proxy or port, which
  // are set by now. Its error fails the start.
  if (builder_.menu_factory) {
    Result<Menu> menu = builder_.menu_factory(*this);
    if (!menu) return std::unexpected(menu.error());
    menu_ = std::move(*menu);
  }
  return {};
}

// The key travels in the fragment, which browsers do not send in requests, so the page's script
// has to read it there. An unknown or closed window gives an empty string.
std::string Host::page_address(std::string_view label) const {
  auto it = windows_.find(label);
  if (it == windows_.end() || !it->second->exists_) return {};
  std::string page = it->second->settings().page;
  if (!page.starts_with('/')) page.insert(page.begin(), '/');
  return origin_ + page + "#key=" + it->second->key();
}

std::shared_ptr<Window> Host::window(std::string_view label) {
  auto it = windows_.find(label);
  if (it == windows_.end() || !it->second->exists_) return nullptr;
  return it->second;
}

// A label is free again once its window is closed. The new record gets a fresh key, so requests
// from the old page no longer match.
Result<std::shared_ptr<Window>> Host::create_window(const WindowSettings& settings) {
  if (window(settings.label)) return fail("Окно «" + settings.label + "» уже есть.");
  auto made = std::make_shared<HostWindow>(*this, settings, new_key());
  windows_[settings.label] = made;
  return made;
}

// Only builds the text and posts it, so the streams are touched on the loop's thread alone; it
// fails once the queue is closed. A line break in the name is refused because it would end the
// event line early.
Result<void> Host::emit(std::string_view event, std::string payload_json) {
  if (event.empty() || std::any_of(event.begin(), event.end(), [](char c) { return c == '\n' || c == '\r'; })) {
    return fail("Недопустимое имя события.");
  }
  // One "data:" line per line of the payload, as server-sent events carry line breaks.
  std::string block = "event: " + std::string(event) + "\n";
  std::size_t start = 0;
  for (;;) {
    // For "a", a line break and "b", the first find gives 1, so "a" is sent and start becomes 2;
    // the next find gives npos and "b" is the last line. An empty payload still makes one empty
    // data line.
    std::size_t end = payload_json.find('\n', start);
    block += "data: " + payload_json.substr(start, end == std::string::npos ? end : end - start) + "\n";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // The empty line ends the event; without it the browser would keep waiting for more of it.
  block += "\n";
  return proxy_->post([this, block = std::move(block)] { stream({}, block); });
}

void Host::stream(std::string_view label, std::string_view block) {
  for (auto& [id, c] : connections_) {
    if (!c.streaming || (!label.empty() && c.window_label != label)) continue;
    // Measures what is still unsent. A reader over the limit loses its whole backlog and the
    // connection, so it never goes on with a gap in its events.
    if (c.out.size() + block.size() > kMaxStreamBacklog) {
      c.streaming = false;
      c.out.clear();
      c.close_when_written = true;
      continue;
    }
    c.out += block;
  }
}

// A closed window's key stops working at once. The pointer is borrowed from windows_, so do not
// keep it beyond the current request.
HostWindow* Host::window_for_key(std::string_view key) {
  for (auto& [label, w] : windows_) {
    if (w->exists_ && same_key(w->key(), key)) return w.get();
  }
  return nullptr;
}

// Asks in two steps. The application's handlers all run, even after one has prevented the close;
// then a page with an open event stream is told and can finish with the destroy operation. The
// window may therefore still exist on return.
void Host::close_request(HostWindow& window) {
  WindowEvent event;
  event.kind = WindowEvent::Kind::CloseRequested;
  for (const WindowEventHandler& handler : builder_.window_event_handlers) handler(*this, window, event);
  if (event.close_prevented) return;
  // The page's own close hooks decide next; without a page listening the window goes now.
  bool page_listens = std::any_of(connections_.begin(), connections_.end(), [&](const auto& entry) {
    return entry.second.streaming && entry.second.window_label == window.label();
  });
  if (page_listens) {
    stream(window.label(), "event: brivel:close-requested\ndata: null\n\n");
  } else {
    destroy(window);
  }
}

// Closes without asking. exists_ is cleared before the handlers run, so a nested or repeated call
// returns at once and Destroyed is sent once per window.
void Host::destroy(HostWindow& window) {
  if (!window.exists_) return;
  window.exists_ = false;
  window.visible_ = false;
  for (auto& [id, c] : connections_) {
    // Marked instead of erased: events already queued are still written, and the caller may be in
    // the middle of a request.
    if (c.streaming && c.window_label == window.label()) c.close_when_written = true;
  }
  WindowEvent event;
  event.kind = WindowEvent::Kind::Destroyed;
  for (const WindowEventHandler& handler : builder_.window_event_handlers) handler(*this, window, event);
}

// Takes connections until accept4 fails, normally because none is left. They are first polled in
// the next turn.
void Host::accept_all() {
  for (;;) {
    int fd = ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    Descriptor socket(fd);
    if (connections_.size() >= kMaxConnections) continue;  // closed at once
    Connection c;
    c.socket = std::move(socket);
    c.id = next_id_++;
    c.deadline = Clock::now() + kRequestTimeLimit;
    connections_.emplace(c.id, std::move(c));
  }
}

// Reads until the socket has nothing more, since a request may arrive in pieces of any size, and
// hands it to handle() as soon as head and body are complete.
void Host::read_from(Connection& c) {
  char buffer[16 * 1024];
  for (;;) {
    ssize_t n = ::recv(c.socket.fd, buffer, sizeof buffer, 0);
    // The browser has closed its side, so pending output is dropped. Clearing waiting makes a
    // command reply that comes later do nothing.
    if (n == 0) {
      c.close_when_written = true;
      c.out.clear();
      c.streaming = false;
      c.waiting = false;
      return;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        c.close_when_written = true;
        c.out.clear();
      }
      break;
    }
    // Only the request is read; anything after it (or on a stream) is dropped unread.
    if (c.waiting || c.streaming || c.close_when_written) continue;
    c.in.append(buffer, static_cast<std::size_t>(n));
    if (!c.head) {
      std::size_t end = c.in.find("\r\n\r\n");
      // Until the blank line is found, the whole buffer counts against the limit; after that only
      // the head does, as the same read may have brought part of the body.
      if (end == std::string::npos ? c.in.size() > loopback::kMaxHeadBytes : end > loopback::kMaxHeadBytes) {
        return answer(c, refusal(413, "Слишком большой запрос."));
      }
      if (end == std::string::npos) continue;
      Result<RequestHead> head = loopback::parse_request_head(std::string_view(c.in).substr(0, end));
      if (!head) return answer(c, refusal(400, "Неверный запрос."));
      c.head = std::move(*head);
      c.head_size = end + 4;
      // Chunked bodies are not decoded, so the size has to come from Content-Length.
      if (c.head->field("transfer-encoding")) return answer(c, refusal(411, "Нужна длина запроса."));
      if (auto length = c.head->field("content-length")) {
        // Nine digits allow at most 999999999, so stoul cannot overflow, and a sign or blank is
        // refused as no digit.
        if (length->empty() || length->size() > 9 ||
            std::any_of(length->begin(), length->end(), [](char d) { return d < '0' || d > '9'; })) {
          return answer(c, refusal(400, "Неверная длина запроса."));
        }
        c.body_size = std::stoul(std::string(*length));
        if (c.body_size > kMaxCommandBytes) return answer(c, refusal(413, "Слишком большой запрос команды."));
      }
    }
    // One request per connection, so extra bytes are an error. With a head of 120 bytes and a body
    // of 30, the request is complete at 150 and refused at 151.
    if (c.in.size() > c.head_size + c.body_size) return answer(c, refusal(400, "Неверный запрос."));
    if (c.in.size() == c.head_size + c.body_size) return handle(c);
  }
  if (c.head && !c.waiting && !c.streaming && !c.close_when_written && c.in.size() == c.head_size + c.body_size) {
    handle(c);
  }
}

void Host::handle(Connection& c) {
  const RequestHead& head = *c.head;
  std::string_view body = std::string_view(c.in).substr(c.head_size);
  // Another Host names another site (a rebound DNS name); another origin is another site's page.
  if (head.field("host") != std::optional<std::string_view>(host_field_)) {
    return answer(c, refusal(403, "Запрос не к этому приложению."));
  }
  // A missing Origin passes, because browsers leave it out of ordinary page loads.
  if (auto origin = head.field("origin"); origin && *origin != origin_) {
    return answer(c, refusal(403, "Запрос с чужой страницы."));
  }
  std::optional<std::string_view> site = head.field("sec-fetch-site");
  // "none" marks a load the user started, such as a typed address. It may fetch pages, but the
  // bridge below insists on "same-origin".
  if (site && *site != "same-origin" && *site != "none") return answer(c, refusal(403, "Запрос с чужой страницы."));
  std::string_view path = std::string_view(head.target).substr(0, head.target.find('?'));

  // The transport script has the bridge's prefix but is loaded by a script tag, which cannot send
  // the key header, so it is served like an asset.
  const bool bridge = path.starts_with("/__brivel/") && path != loopback::kTransportPath;
  if (!bridge) {
    if (head.method != "GET" && head.method != "HEAD") return answer(c, refusal(405, "Метод не поддерживается."));
    if (c.body_size != 0) return answer(c, refusal(400, "Неверный запрос."));
    if (path == loopback::kTransportPath) {
      return answer(c, response(200, "text/javascript; charset=utf-8",
                                head.method == "GET" ? loopback::kTransportScript : std::string_view()));
    }
    return serve_asset(c, path, head.method == "GET");
  }
  // The bridge: only the page of a live window, from its own origin.
  if (site && *site != "same-origin") return answer(c, refusal(403, "Запрос с чужой страницы."));
  std::optional<std::string_view> key = head.field(loopback::kKeyHeader);
  HostWindow* window = key ? window_for_key(*key) : nullptr;
  if (!window) return answer(c, refusal(403, "Команды принимаются только от страницы приложения."));
  if (path == kEventsPath) {
    if (head.method != "GET") return answer(c, refusal(405, "Метод не поддерживается."));
    // Streaming exempts the connection from the deadline, and the label lets stream() find it. The
    // head has no Content-Length, as the stream lasts until the connection closes; the ": ready"
    // line is a comment that event readers skip.
    c.streaming = true;
    c.window_label = window->label();
    c.out += "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\nCache-Control: no-store\r\n"
             "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n: ready\n\n";
    return;
  }
  if (head.method != "POST") return answer(c, refusal(405, "Метод не поддерживается."));
  if (!text::is_valid_utf8(body)) return answer(c, refusal(400, "Запрос не в UTF-8."));
  if (path.starts_with(kInvokePrefix)) return handle_command(c, *window, path.substr(kInvokePrefix.size()), body);
  if (path.starts_with(kWindowPrefix)) return handle_window_request(c, *window, path.substr(kWindowPrefix.size()), body);
  answer(c, refusal(404, "Нет такой операции."));
}

// Runs the handler on the loop's thread. The reply may come during the call or later from another
// thread; both go through the queue, so connections are only changed by the loop.
void Host::handle_command(Connection& c, const HostWindow& window, std::string_view name, std::string_view body) {
  if (!is_command_name(name)) return answer(c, refusal(404, "Нет такой команды."));
  Result<json::Value> args = json::parse(body.empty() ? std::string_view("{}") : body);
  if (!args || !args->is_object()) return answer(c, refusal(400, "Аргументы команды должны быть объектом JSON."));
  // Must be set before the posted reply runs, which ignores a connection that is not waiting.
  c.waiting = true;
  const std::uint64_t id = c.id;
  // Keeps the id, not a reference, because the connection may be erased before the reply. The weak
  // pointer keeps a held Reply from extending the proxy's life; if the proxy is still held
  // elsewhere, the closed queue refuses the post.
  Reply reply([proxy = std::weak_ptr<Proxy>(proxy_), this, id](bool ok, std::string json) {
    auto queue = proxy.lock();
    if (!queue) return;
    (void)queue->post([this, id, ok, json = std::move(json)] {
      auto it = connections_.find(id);
      if (it == connections_.end() || !it->second.waiting) return;  // the page is gone
      it->second.waiting = false;
      answer(it->second, json_response(ok ? 200 : 422, json));
    });
  });
  CommandRequest request{std::string(name), std::move(*args), window.label(), reply};
  bool taken = builder_.command_handler && builder_.command_handler(*this, request);
  if (!taken) reply.reject(unknown_command_rejection(name));
}

// A valid theme or drag request is only acknowledged, as the browser owns the real window. For
// "close", the 200 says that the closing was asked for, not that it happened.
void Host::handle_window_request(Connection& c, HostWindow& window, std::string_view op, std::string_view body) {
  if (op == "destroy") {
    destroy(window);
  } else if (op == "close") {
    close_request(window);
  } else if (op == "set-theme") {
    Result<json::Value> args = json::parse(body.empty() ? std::string_view("{}") : body);
    // Each pointer stays null when the step before it fails. So {"theme": null} and "dark" pass,
    // while {}, a number, another name or a body that is not JSON is refused.
    const json::Value* theme = args && args->is_object() ? args->find("theme") : nullptr;
    const std::string* name = theme ? theme->as_string() : nullptr;
    if (!theme || !(theme->is_null() || (name && (*name == "dark" || *name == "light")))) {
      return answer(c, refusal(400, "Неверная тема."));
    }
  } else if (op != "start-dragging") {
    // Only the page's own window operations; resizing and the like are refused.
    return answer(c, refusal(403, "Операция окна не разрешена."));
  }
  answer(c, json_response(200, "null"));
}

void Host::serve_asset(Connection& c, std::string_view path, bool with_body) {
  if (!builder_.context.serve) return answer(c, refusal(404, "Not found"));
  PageResponse page = builder_.context.serve(path, {});
  if (page.media_type == "text/html" && page.status == 200) {
    // Before the page's own scripts: a classic script in the head runs before module scripts.
    std::size_t head = page.body.find("<head>");
    if (head != std::string::npos) {
      // 6 is the length of "<head>", so the tag lands right behind it. This comes before
      // response() is built, so Content-Length counts the tag as well.
      page.body.insert(head + 6, "<script src=\"" + std::string(loopback::kTransportPath) + "\"></script>");
    }
  }
  std::string bytes = response(page.status, typed(page.media_type), with_body ? page.body : "", page.content_security_policy);
  if (!with_body) {
    // HEAD: the length of the body that GET would send.
    std::size_t at = bytes.find("Content-Length: 0");
    // 16 is the length of "Content-Length: ", so just the 0 behind it is replaced; for a page of
    // 532 bytes the field reads 532.
    if (at != std::string::npos) bytes.replace(at + 16, 1, std::to_string(page.body.size()));
  }
  answer(c, std::move(bytes));
}

void Host::write_to(Connection& c) {
  while (!c.out.empty()) {
    // send may take only a part; the rest stays in out until poll reports room. MSG_NOSIGNAL turns
    // a closed peer into an error instead of a signal that would end the program.
    ssize_t n = ::send(c.socket.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        c.out.clear();
        c.streaming = false;
        c.close_when_written = true;
      }
      return;
    }
    c.out.erase(0, static_cast<std::size_t>(n));
  }
}

// Also runs tasks that the tasks themselves post, and returns only when the queue is empty.
int Host::drain() {
  int count = 0;
  for (;;) {
    std::optional<std::function<void()>> task = queue_->tasks.try_take();
    if (!task) return count;
    (*task)();
    count += 1;
  }
}

// Each turn runs the posted tasks, offers exit requests, drops finished connections, then polls
// and serves the sockets. Connections are erased only in the sweep or at exit, never while a
// request is being handled.
int Host::run(RunEventHandler handler) {
  auto deliver = [&](RunEvent::Kind kind, std::optional<int> code = std::nullopt) {
    RunEvent event;
    event.kind = kind;
    event.exit_code = code;
    if (handler) handler(*this, event);
    return event;
  };
  if (builder_.setup) builder_.setup(*this);
  deliver(RunEvent::Kind::Ready);
  std::vector<pollfd> fds;
  std::vector<std::uint64_t> ids;
  for (;;) {
    drain();
    deliver(RunEvent::Kind::MainEventsCleared);
    while (!exit_requests_.empty()) {
      std::optional<int> code = exit_requests_.front();
      // Removed before the handler sees it, since the handler may add another request to the list.
      exit_requests_.erase(exit_requests_.begin());
      if (!deliver(RunEvent::Kind::ExitRequested, code).exit_prevented) {
        // Closed before returning, so later posts fail instead of waiting for a loop that has
        // ended.
        queue_->tasks.close();
        connections_.clear();
        return code.value_or(0);
      }
    }
    const auto now = Clock::now();
    for (auto it = connections_.begin(); it != connections_.end();) {
      Connection& c = it->second;
      bool expired = !c.streaming && c.deadline <= now;
      // No complete request has come in time, which includes a connection that never sent a byte.
      // It gets an answer instead of a silent close.
      if (expired && !c.waiting && !c.close_when_written && c.out.empty()) {
        answer(c, refusal(408, "Запрос не пришёл вовремя."));
        c.deadline = now + kRequestTimeLimit;  // the time to take the answer
        expired = false;
      }
      bool done = c.close_when_written && c.out.empty();
      if (done || (expired && !c.waiting)) {
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
    fds.clear();
    // ids[i] belongs to fds[i + 2], behind the listener and the wake-up descriptor, so both lists
    // must be filled in the same order.
    ids.clear();
    fds.push_back({listener_.fd, POLLIN, 0});
    fds.push_back({wake_.fd, POLLIN, 0});
    for (auto& [id, c] : connections_) {
      short events = POLLIN;
      // Asked for only with bytes to send; otherwise any idle socket with room would end the poll
      // at once.
      if (!c.out.empty()) events |= POLLOUT;
      fds.push_back({c.socket.fd, events, 0});
      ids.push_back(id);
    }
    // The 200 ms limit gets deadlines checked even when no socket stirs.
    if (::poll(fds.data(), fds.size(), 200) < 0 && errno != EINTR) continue;
    if (fds[1].revents & POLLIN) {
      // Reading sets the counter back to zero; otherwise poll would keep returning at once. The
      // tasks run in the next turn's drain().
      std::uint64_t count;
      (void)!::read(wake_.fd, &count, sizeof count);
    }
    if (fds[0].revents & POLLIN) accept_all();
    for (std::size_t i = 0; i < ids.size(); ++i) {
      auto it = connections_.find(ids[i]);
      if (it == connections_.end()) continue;
      const short revents = fds[i + 2].revents;
      if (revents & (POLLIN | POLLHUP | POLLERR)) read_from(it->second);
      // An answer made by the read just above is sent now, without another turn.
      if (revents & POLLOUT || !it->second.out.empty()) write_to(it->second);
    }
  }
}

}  // namespace

// Hands the host out only after start() has succeeded, so the caller can open windows and call
// run() directly.
Result<std::unique_ptr<LoopbackShell>> build_loopback_shell(AppBuilder builder) {
  auto host = std::make_unique<Host>(std::move(builder));
  Result<void> started = host->start();
  if (!started) return std::unexpected(started.error());
  return std::unique_ptr<LoopbackShell>(std::move(host));
}

}  // namespace brivel::desktop
