// A small HTTPS server on 127.0.0.1 for tests of the program's HTTPS client: a throw-away
// certificate authority made with the openssl command, replies chosen by the test, and a record
// of every request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarvellon::test {

// Certificates made once per test process in a temporary folder.
struct TestPki {
  std::string ca_file;  // the CA the client is told to trust
  // A server certificate for IP 127.0.0.1 signed by that CA, and its key.
  std::string cert_file;
  std::string key_file;
  // The same kind of certificate signed by another CA nobody trusts.
  std::string foreign_cert_file;
  std::string foreign_key_file;
};
// Throws std::runtime_error when the openssl command fails.
const TestPki& test_pki();

struct HttpRequest {
  std::string target;                // path and query as sent
  std::optional<std::string> range;  // the Range header's value
};

struct HttpReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool drop = false;  // close the connection without answering
  // When not zero: once the request is read say nothing for this long, then close the
  // connection; with `silent_after_body`, only after sending the head and that many bytes of
  // the body.
  std::chrono::milliseconds silence{0};
  std::optional<std::size_t> silent_after_body;
  // No Content-Length (the body ends with the connection), the body sent this many times over.
  bool no_length = false;
  std::uint64_t repeat = 1;
  // When not zero: the body goes out `drip_bytes` at a time with `drip_every` between pieces.
  std::size_t drip_bytes = 0;
  std::chrono::milliseconds drip_every{0};

  static HttpReply json(std::string body) {
    HttpReply r;
    r.body = std::move(body);
    r.headers.emplace_back("Content-Type", "application/json");
    return r;
  }
  static HttpReply status_only(int status) {
    HttpReply r;
    r.status = status;
    r.body = "error";
    return r;
  }
  static HttpReply redirect(std::string location) {
    HttpReply r;
    r.status = 302;
    r.headers.emplace_back("Location", std::move(location));
    return r;
  }
  static HttpReply dropped() {
    HttpReply r;
    r.drop = true;
    return r;
  }
  // TLS done and the request read, then nothing for `hold`.
  static HttpReply silent_for(std::chrono::milliseconds hold) {
    HttpReply r;
    r.silence = hold;
    return r;
  }
  // 200 without a length, then at least `bytes` bytes of filler: as good as endless to a client
  // that does not stop reading, yet bounded for the test machine's sake.
  static HttpReply endless(std::uint64_t bytes) {
    HttpReply r;
    r.body.assign(std::size_t{1} << 16, 'x');
    r.no_length = true;
    r.repeat = bytes / r.body.size() + 1;
    return r;
  }

  // `reply` as it is, its body (length given) trickling in `bytes` at a time every `every`: by
  // default the service seen in the field, two bytes every 0.9 s, which keeps a transfer above
  // one byte a second while a kilobyte takes minutes.
  static HttpReply drip(HttpReply reply, std::size_t bytes = 2,
                        std::chrono::milliseconds every = std::chrono::milliseconds(900)) {
    reply.drip_bytes = bytes;
    reply.drip_every = every;
    return reply;
  }

  // `content` whole (200), or from the requested offset (206) when `honour_range` and the
  // request asks for "bytes=N-".
  static HttpReply file(const HttpRequest& req, const std::string& content, bool honour_range);
};

class HttpsTestServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;
  // Serves with the trusted certificate, or with the foreign one. Throws when it cannot listen.
  explicit HttpsTestServer(Handler handler, bool foreign_certificate = false);
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  std::uint16_t port() const;
  // "https://127.0.0.1:<port>"
  std::string origin() const;
  void set_handler(Handler handler);
  // Every request read so far, in order.
  std::vector<HttpRequest> requests() const;
  // How many requests had `prefix` at the start of their target.
  std::size_t count(const std::string& prefix) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvellon::test
