// The test helper that plays another account: a child that fails says why in the test's failure.
#include "support/other_account.hpp"

#include <arpa/inet.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/process.hpp"

namespace tarvellon {
namespace {

TEST(OtherAccount, AFailingChildsStepAndErrorReachTheTestsFailure) {
  // Without the other account this test fails with the reason, rather than passing without
  // checking anything.
  if (auto why = test::other_account_unavailable()) FAIL() << *why;
  // A port bound but not listening: the child's connect is refused.
  platform::UniqueFd bound(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Port 0 lets bind pick a free port, which getsockname reads back; with no listen, the child's
  // connect to it is refused.
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof where;
  ASSERT_EQ(::bind(bound.get(), reinterpret_cast<sockaddr*>(&where), len), 0);
  ASSERT_EQ(::getsockname(bound.get(), reinterpret_cast<sockaddr*>(&where), &len), 0);

  test::OtherAccountClients other(test::OtherAccountClients::Plan::idle(ntohs(where.sin_port), 1));
  ::testing::TestPartResultArray failures;
  std::optional<test::OtherAccountClients::Outcome> outcome;
  {
    ::testing::ScopedFakeTestPartResultReporter catcher(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    outcome = other.outcome();
  }
  // A failed child gives no outcome, and exactly one nonfatal failure.
  EXPECT_FALSE(outcome.has_value());
  ASSERT_EQ(failures.size(), 1);
  EXPECT_EQ(failures.GetTestPartResult(0).type(), ::testing::TestPartResult::kNonFatalFailure);
  const std::string message = failures.GetTestPartResult(0).message();
  // The message names the child's step and the system's text for ECONNREFUSED.
  EXPECT_NE(message.find("connect: " + std::system_category().message(ECONNREFUSED)),
            std::string::npos)
      << message;
}

}  // namespace
}  // namespace tarvellon
