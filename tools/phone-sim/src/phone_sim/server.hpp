// The simulated phone as a network peer: the plain listener, the Noise responder on the next
// port, one session per connection (login, greeting, heartbeat and pings, offer, descriptors,
// claim and grant, transfers on the simulated controllers, clock replies), and the control
// socket. Everything runs on the one thread that runs the io_context.
#pragma once

#include <asio/io_context.hpp>
#include <memory>

#include "base/error.hpp"
#include "phone_sim/options.hpp"

namespace tarvellon::phonesim {

class PhoneServer {
 public:
  PhoneServer(asio::io_context& io, Options options);
  ~PhoneServer();
  PhoneServer(const PhoneServer&) = delete;
  PhoneServer& operator=(const PhoneServer&) = delete;

  // Loads (or makes) the static key, binds both TCP ports and the control socket, and starts
  // serving on the io_context. Errors: the key file, "{what}: {system error}" for a bind.
  Status start();
  // Closes the listeners, the control socket (its file removed) and every link.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Sends one command line to the control socket and prints the reply on standard output.
// Returns 0 when the reply is not an error, 1 otherwise, 2 when the socket cannot be reached.
int run_ctl_client(const std::string& socket_path, const std::string& line);

}  // namespace tarvellon::phonesim
