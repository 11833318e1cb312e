// A running interface server for tests: the real runtime, a listener on a free loopback port
// whose connections of this user go to handle_ui_connection (those of other accounts are closed
// at the accept, as the server does it), and a raw-socket client.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "host/own_connections.hpp"
#include "host/runtime.hpp"
#include "runtime/state.hpp"
#include "support/temp_dir.hpp"
#include "ui/server.hpp"

namespace tarvellon::test {

// Small page files whose assembly is easy to write out by hand.
inline PageFiles fixture_pages() {
  PageFiles p;
  p.template_html =
      "<html><!--FONTS-->|<!--GAMEPAD-->|v__VERSION__|__UIPORT__|<script "
      "src=\"/app.js\"></script></html>";
  p.messages = "M";
  p.translation = "T";
  p.transport = "B='http://127.0.0.1:__UIPORT__'";
  p.page_script = "P";
  p.fonts = "F";
  p.gamepad = "<svg/>";
  p.background = std::string_view("\xFF\xD8jpeg\xFF\xD9", 8);
  return p;
}

// The fixture template assembled for `port`.
inline std::string fixture_page(std::uint16_t port) {
  const std::string p = std::to_string(port);
  return "<html><style>\nF\n</style>|<svg/>|v1.0.0|" + p +
         "|<script>\nM\n</script>\n<script>\nT\n</script>\n<script>\nB='http://127.0.0.1:" + p +
         "'\n</script>\n<script>\nP\n</script></html>";
}

// A client socket connected to 127.0.0.1 (or ::1); closed on destruction.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port, bool ipv6 = false) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    v6.sin6_addr = in6addr_loopback;
    timeval limit{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    connected_ = ipv6 ? ::connect(fd_, reinterpret_cast<sockaddr*>(&v6), sizeof v6) == 0
                      : ::connect(fd_, reinterpret_cast<sockaddr*>(&v4), sizeof v4) == 0;
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Whether bytes (or the end) arrive within `limit`.
  bool readable_within(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
  }
  // Everything until the server closes (or 5 s of silence).
  std::string read_all() {
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd_, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
    closed_by_server_ = n == 0 || errno == ECONNRESET;
    return got;
  }
  // Whether the last read_all ended because the server closed (rather than fell silent).
  bool closed_by_server() const { return closed_by_server_; }
  // Exactly `count` bytes, fewer when the server closes or stays silent for 5 s.
  std::string read_exactly(std::size_t count) {
    std::string got;
    char buf[4096];
    while (got.size() < count) {
      ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, count - got.size()), 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_by_server_ = false;
};

// The server under test. Settings and log go to a temporary data folder.
class UiServerFixture {
 public:
  explicit UiServerFixture(UiHooks hooks = with_fixture_pages(), UiLimits limits = {})
      : env_("LOCALAPPDATA", data_.path()),
        seal_env_("XDG_CONFIG_HOME", data_.path()),
        state_(SharedState::create(EventBus::make(EVENT_BUS_CAPACITY).first)),
        scope_(std::make_shared<UiServerScope>(std::move(hooks), limits)),
        acceptor_(runtime_.context(),
                  asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(runtime_.executor(), accept_loop(),
                   [this](std::exception_ptr) { loop_ended_.set_value(); });
  }
  ~UiServerFixture() {
    std::promise<void> closed;
    asio::post(acceptor_.get_executor(), [this, &closed] {
      acceptor_.close();
      closed.set_value();
    });
    closed.get_future().wait();
    loop_ended_.get_future().wait();
  }

  static UiHooks with_fixture_pages() {
    UiHooks h;
    h.pages = fixture_pages();
    return h;
  }

  std::uint16_t port() const { return port_; }
  SharedState& state() { return state_; }
  const TempDir& data() const { return data_; }
  Runtime& runtime() { return runtime_; }

  // Sends `raw`, half-closes, and returns the whole reply.
  std::string request(std::string_view raw) {
    RawClient c(port_);
    c.send(raw);
    return c.read_all();
  }
  // A GET of `target` as the page's web view sends it.
  std::string get(std::string_view target) {
    return request("GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                   std::to_string(port_) + "\r\nOrigin: zp://localhost\r\n\r\n");
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, streams] =
          co_await accept_own(acceptor_, AlsoAccepted::nobody, scope_->refusals(), 64);
      if (ec) co_return;
      for (auto& s : streams)
        spawn(runtime_.executor(), handle_ui_connection(std::move(s), state_, scope_));
    }
  }

  TempDir data_;
  ScopedEnv env_;
  ScopedEnv seal_env_;  // the link store's sealing key stays in the temporary folder too
  SharedState state_;
  std::shared_ptr<UiServerScope> scope_;
  Runtime runtime_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::promise<void> loop_ended_;
};

// JSON reply as the server writes it.
inline std::string json_reply(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: *\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// Polls `done` every 5 ms for up to 5 s.
inline bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace tarvellon::test
