// A phone server for tests: it listens on 127.0.0.1 at a free port P (plain) and P + 1
// (encrypted) and speaks the server's side of the link: on the encrypted port the server_id
// frame, the status byte answering the mode byte and the Noise responder; on both the login and
// the greeting, then heartbeats, scripted frames and answers, recording what the client sent.
//
// Create it, change its configuration and stop it on its executor (a one-thread context in the
// unit tests). The records can be read from any thread.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "noise/crypto.hpp"
#include "wire/frame.hpp"
#include "wire/messages.hpp"

namespace tarvellon::test {

struct FakePhoneConfig {
  std::string server_id = "movil-de-prueba";
  noise::Secret32 static_key;  // the responder's static private key; random unless set
  std::uint8_t status = 0;     // the answer to the mode byte; not 0 refuses and closes
  // The answer to a first-contact mode byte instead, when set (a phone without a controller
  // plugged in refuses to be recognised for the first time).
  std::optional<std::uint8_t> first_contact_status;
  // The code the phone shows while pairing; without one a pairing handshake fails at msg3.
  std::optional<std::string> pairing_code;
  bool silent = false;  // on the encrypted port: accept, then say nothing at all
  // A msg3 that does not decrypt (a pairing with another code): instead of closing at once, send
  // one transport-sized message of random bytes and wait for the client to leave.
  bool garbage_after_bad_msg3 = false;
  bool hang_up_after_login = false;  // close once the login and greeting are in, sending nothing
  std::chrono::milliseconds heartbeat{1000};  // 0: no heartbeats
  std::vector<wire::WireFrame> after_login;   // sent once the greeting has arrived
  // Frames to send back for each control message the client sends after its greeting.
  std::function<std::vector<wire::WireFrame>(const wire::Bytes& message)> answer;
};

// What one connection saw.
struct PhoneConnection {
  bool encrypted = false;
  std::optional<std::uint8_t> mode;  // the client's mode byte
  bool msg3_received = false;
  std::optional<wire::LoginMessage> login;
  std::optional<wire::Greeting> greeting;
  std::vector<wire::Bytes> messages;  // control bodies after the greeting, in order
  bool ended = false;
  std::string end;  // why the connection ended, as the phone saw it
};

class FakePhone {
 public:
  FakePhone(asio::any_io_executor ex, FakePhoneConfig config = {});
  ~FakePhone();
  FakePhone(const FakePhone&) = delete;
  FakePhone& operator=(const FakePhone&) = delete;

  std::uint16_t port() const;   // plain; the encrypted port is port() + 1
  std::string address() const;  // "127.0.0.1:{port()}"
  noise::PublicKey static_public() const;

  // Applies to connections accepted from now on.
  void set_static_key(const noise::Secret32& key);
  void set_status(std::uint8_t status);
  void set_first_contact_status(std::optional<std::uint8_t> status);
  void set_pairing_code(std::optional<std::string> code);

  std::vector<PhoneConnection> connections() const;
  // Suspends until `done` holds for the connections seen so far; false when `limit` passes first.
  asio::awaitable<bool> wait_until(std::function<bool(const std::vector<PhoneConnection>&)> done,
                                   std::chrono::milliseconds limit);
  // Until connection `index` has its login and greeting (or has ended).
  asio::awaitable<bool> wait_for_login(std::size_t index, std::chrono::milliseconds limit);
  // Until connection `index` has ended.
  asio::awaitable<bool> wait_for_end(std::size_t index, std::chrono::milliseconds limit);
  // Suspends until connection `index` exists and has `count` messages recorded (or has ended);
  // false when `limit` passes first.
  asio::awaitable<bool> wait_for_messages(std::size_t index, std::size_t count,
                                          std::chrono::milliseconds limit);

  // Closes the listeners and every open connection.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarvellon::test
