// The real tarvellon-puente's log on its way out: lines its limiter held back are counted in the
// file even when the process ends before their window has passed.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "e2e/e2e_stack.hpp"
#include "host/log.hpp"
#include "support/temp_dir.hpp"

namespace tarvellon {
namespace {

using namespace e2e;
using namespace std::chrono_literals;

// The notes of the burst (text "rafaga-<i>") that the log shows: each line written counts one,
// a "(N more)" line counts N.
std::size_t notes_accounted(const std::string& log) {
  std::size_t n = 0;
  const std::string tag = "Z nota: rafaga-";
  for (std::size_t at = log.find(tag); at != std::string::npos; at = log.find(tag, at + 1)) {
    const std::string line = log.substr(at, log.find('\n', at) - at);
    const std::size_t more = line.find(" (");
    n += more == std::string::npos ? 1 : std::stoul(line.substr(more + 2));
  }
  return n;
}

// Everything that comes on `fd` until the peer closes it (at most 10 s of silence); closes it.
std::string read_reply(int fd) {
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return got;
}

TEST(HeldLogE2E, NotesHeldBackAreCountedWhenSigtermComesWithinTheirWindow) {
  test::TempDir data, config, out;
  const std::uint16_t ui_port = free_port();
  // A closed local port as the server, so nothing reaches out to the network.
  Child program({kProgram, "--tray", "127.0.0.1:9"},
                {"LOCALAPPDATA=" + data.path(), "XDG_CONFIG_HOME=" + config.path(),
                 "TARVELLON_UI_PORT=" + std::to_string(ui_port),
                 "TARVELLON_USBIP_PORT=" + std::to_string(free_port())},
                ChildOutput{out.file("stdout"), out.file("stdout")});
  const std::string log_path = data.path() + "/Tarvellon/tarvellon-puente.log";
  ASSERT_TRUE(wait_until(
      [&] { return accepts_connections(ui_port) || program.wait_exit(0ms).has_value(); }, 60s))
      << test::read_file(out.file("stdout"));
  ASSERT_EQ(program.wait_exit(0ms), std::nullopt) << test::read_file(out.file("stdout"));

  // Twice the burst, sent together so that they reach the program within one window however
  // slowly each request is served: the second half is held back, and its window is still open
  // when the signal comes.
  constexpr std::size_t NOTES = 2 * PEER_LOG_BURST;
  std::vector<int> requests;
  for (std::size_t i = 0; i < NOTES; ++i) {
    requests.push_back(connect_loopback(ui_port));
    ASSERT_GE(requests.back(), 0);
  }
  for (std::size_t i = 0; i < NOTES; ++i) {
    const std::string req = "GET /note?t=rafaga-" + std::to_string(i) +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(requests[i], req.data(), req.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(req.size()));
  }
  // Each note is logged or held before its reply goes out.
  for (const int fd : requests) {
    const std::string reply = read_reply(fd);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply;
  }
  ::kill(program.pid(), SIGTERM);
  ASSERT_EQ(program.wait_exit(30s), 0);

  const std::string log = test::read_file(log_path);
  EXPECT_NE(log.find(" more)\n"), std::string::npos) << log;
  EXPECT_EQ(notes_accounted(log), NOTES) << log;
}

}  // namespace
}  // namespace tarvellon
