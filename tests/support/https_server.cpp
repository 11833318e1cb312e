#include "support/https_server.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "support/temp_dir.hpp"

namespace tarvellon::test {

namespace {

using asio::ip::tcp;

// Runs a shell command with its output thrown away; any non-zero exit status becomes a
// runtime_error that escapes from test_pki.
void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("test certificates: failed: " + command);
  }
}

// Options shared by every openssl req call: a new P-256 key written unencrypted (-nodes), so the
// server loads it without a passphrase.
const char* EC_KEY = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

// Makes a self-signed certificate valid for three days with the name as its common name, written
// as <dir>/<name>.pem with its key in <dir>/<name>.key; each CA made here is its own root.
void make_ca(const std::string& dir, const std::string& name) {
  run("openssl req -x509 " + std::string(EC_KEY) + " -keyout " + dir + "/" + name + ".key -out " +
      dir + "/" + name + ".pem -days 3 -subj /CN=" + name);
}

void make_server(const std::string& dir, const std::string& ca, const std::string& name) {
  run("openssl req " + std::string(EC_KEY) + " -keyout " + dir + "/" + name + ".key -out " + dir +
      "/" + name + ".csr -subj /CN=127.0.0.1");
  run("openssl x509 -req -in " + dir + "/" + name + ".csr -CA " + dir + "/" + ca + ".pem -CAkey " +
      dir + "/" + ca + ".key -CAcreateserial -days 3 -out " + dir + "/" + name + ".pem -extfile " +
      dir + "/server.ext");
}

// ASCII-only lower-casing, so header names compare without regard to case; for example "RANGE"
// becomes "range".
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Strips spaces and carriage returns at the end and spaces at the start, so " bytes=10-" comes out
// as "bytes=10-".
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.pop_back();
  while (!s.empty() && s.front() == ' ') s.erase(s.begin());
  return s;
}

}  // namespace

// Function-local statics make the folder and the certificates once, on the first call and
// thread-safely; the TempDir lives until the process ends, so the paths stay valid for every
// server. If the lambda throws, the next call tries again.
const TestPki& test_pki() {
  static const TempDir dir;
  static const TestPki pki = [] {
    const std::string d = dir.path();
    {
      // server.ext must exist before make_server runs, because make_server passes it with
      // -extfile.
      std::FILE* ext = std::fopen((d + "/server.ext").c_str(), "w");
      if (ext == nullptr) throw std::runtime_error("test certificates: no ext file");
      std::fputs("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n", ext);
      std::fclose(ext);
    }
    make_ca(d, "trusted-ca");
    make_ca(d, "foreign-ca");
    make_server(d, "trusted-ca", "server");
    make_server(d, "foreign-ca", "foreign-server");
    return TestPki{d + "/trusted-ca.pem", d + "/server.pem", d + "/server.key",
                   d + "/foreign-server.pem", d + "/foreign-server.key"};
  }();
  return pki;
}

HttpReply HttpReply::file(const HttpRequest& req, const std::string& content, bool honour_range) {
  HttpReply r;
  r.body = content;
  if (honour_range && req.range && req.range->starts_with("bytes=") && req.range->ends_with("-")) {
    // Only the open-ended form is honoured. For "bytes=10-" the text between the 6-character
    // prefix and the final dash gives 10; with 30 bytes of content the reply is 206 with the last
    // 20 bytes and "bytes 10-29/30". An offset at or past the end keeps the whole body and status
    // 200.
    const std::size_t from = std::stoul(req.range->substr(6, req.range->size() - 7));
    if (from < content.size()) {
      r.status = 206;
      r.body = content.substr(from);
      r.headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                  std::to_string(content.size() - 1) + "/" +
                                                  std::to_string(content.size()));
    }
  }
  return r;
}

// `mu` guards `handler` and `seen`, which the test thread reads and replaces while serve runs on
// the io thread.
struct HttpsTestServer::Impl {
  // Declared first so that it outlives the io_context, whose destruction frees the connections.
  asio::ssl::context tls{asio::ssl::context::tls_server};
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mu;
  Handler handler;
  std::vector<HttpRequest> seen;

  // Handles one connection: the TLS handshake, the request head up to its blank line, one reply,
  // then either a timed hold and a hard close or a TLS shutdown. Any failure ends the coroutine
  // quietly through the catch.
  asio::awaitable<void> serve(tcp::socket socket) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
    try {
      co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
      std::string head;
      co_await asio::async_read_until(stream, asio::dynamic_buffer(head), "\r\n\r\n",
                                      asio::use_awaitable);
      HttpRequest req;
      // Only the target and the Range header are parsed; in "GET /a?b HTTP/1.1" the target is the
      // text between the first two spaces, "/a?b".
      std::size_t line_end = head.find("\r\n");
      const std::string first = head.substr(0, line_end);
      const std::size_t sp1 = first.find(' ');
      const std::size_t sp2 = first.find(' ', sp1 + 1);
      req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
      // Header lines run until the empty line that ends the head; a line without a colon is
      // skipped.
      for (std::size_t pos = line_end + 2; pos < head.size();) {
        const std::size_t end = head.find("\r\n", pos);
        if (end == std::string::npos || end == pos) break;
        const std::string line = head.substr(pos, end - pos);
        if (const std::size_t colon = line.find(':'); colon != std::string::npos) {
          if (lower(line.substr(0, colon)) == "range") req.range = trim(line.substr(colon + 1));
        }
        pos = end + 2;
      }
      // The handler is copied under the lock and called outside it, so a slow handler does not
      // hold up set_handler or requests(). Each request is recorded before its reply is built.
      Handler h;
      {
        std::lock_guard lock(mu);
        seen.push_back(req);
        h = handler;
      }
      const HttpReply reply = h(req);
      if (reply.drop) {
        // Closing the TCP socket beneath the TLS stream sends no close_notify, so the client sees
        // the connection cut.
        stream.lowest_layer().close();
        co_return;
      }
      // A silence without silent_after_body sends nothing at all; with it, the head and the first
      // silent_after_body bytes go out before the hold.
      const bool nothing = reply.silence.count() != 0 && !reply.silent_after_body;
      if (!nothing) {
        std::string reply_head = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\n";
        for (const auto& [name, value] : reply.headers) reply_head += name + ": " + value + "\r\n";
        // Without Content-Length, and with Connection: close, the body ends when the connection
        // ends, which `no_length` with `repeat` relies on.
        if (!reply.no_length) {
          reply_head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        }
        reply_head += "Connection: close\r\n\r\n";
        co_await asio::async_write(stream, asio::buffer(reply_head), asio::use_awaitable);
        // silent_after_body cuts the body; npos, when it is unset, keeps the body whole. A
        // 100-byte body with silent_after_body 10 sends 10 bytes.
        const std::string_view body =
            std::string_view(reply.body)
                .substr(0, reply.silent_after_body.value_or(std::string::npos));
        // The body, cut or whole, goes out `repeat` times. With drip_bytes set, each piece is
        // followed by a drip_every pause, the last piece too: a 5-byte body dripped 2 at a time
        // goes out as 2, 2 and 1 bytes with three pauses.
        for (std::uint64_t i = 0; i < reply.repeat; ++i) {
          if (reply.drip_bytes == 0) {
            co_await asio::async_write(stream, asio::buffer(body), asio::use_awaitable);
            continue;
          }
          for (std::size_t at = 0; at < body.size(); at += reply.drip_bytes) {
            co_await asio::async_write(stream, asio::buffer(body.substr(at, reply.drip_bytes)),
                                       asio::use_awaitable);
            asio::steady_timer pause(io, reply.drip_every);
            co_await pause.async_wait(asio::use_awaitable);
          }
        }
      }
      // After the hold the connection ends with a hard close, not a TLS shutdown.
      if (reply.silence.count() != 0) {
        asio::steady_timer hold(io, reply.silence);
        co_await hold.async_wait(asio::use_awaitable);
        stream.lowest_layer().close();
        co_return;
      }
      // as_tuple turns a failed shutdown into a value instead of an exception, since the client
      // may well have closed first.
      co_await stream.async_shutdown(asio::experimental::as_tuple(asio::use_awaitable));
    } catch (const std::exception&) {
      // A refused handshake or a client that went away: nothing to answer.
    }
  }

  // Each connection runs in its own coroutine on the same context, so a slow or silent reply does
  // not hold up later connections. The loop ends only when the destructor stops the io_context.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
};

// Certificate loading and socket setup throw from here, before any thread starts; port 0 lets the
// kernel choose a free port.
HttpsTestServer::HttpsTestServer(Handler handler, bool foreign_certificate)
    : impl_(std::make_unique<Impl>()) {
  const TestPki& pki = test_pki();
  impl_->tls.use_certificate_chain_file(foreign_certificate ? pki.foreign_cert_file
                                                            : pki.cert_file);
  impl_->tls.use_private_key_file(foreign_certificate ? pki.foreign_key_file : pki.key_file,
                                  asio::ssl::context::pem);
  impl_->handler = std::move(handler);
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(at.protocol());
  impl_->acceptor.bind(at);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  // The thread starts last, once the acceptor listens and accept_loop is queued.
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

HttpsTestServer::~HttpsTestServer() {
  // run() returns with the coroutines still suspended; their frames are freed when Impl and its
  // io_context are destroyed after the join.
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t HttpsTestServer::port() const {
  return impl_->acceptor.local_endpoint().port();
}

std::string HttpsTestServer::origin() const {
  return "https://127.0.0.1:" + std::to_string(port());
}

void HttpsTestServer::set_handler(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(handler);
}

std::vector<HttpRequest> HttpsTestServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

// Counts the recorded targets that start with `prefix`; an empty prefix counts every request.
std::size_t HttpsTestServer::count(const std::string& prefix) const {
  std::lock_guard lock(impl_->mu);
  std::size_t n = 0;
  for (const auto& r : impl_->seen) n += r.target.starts_with(prefix) ? 1u : 0u;
  return n;
}

}  // namespace tarvellon::test
