// One HTTPS GET whose body streams into a sink: https only (redirects included), certificates
// verified, redirects followed, a connection time-out, and a transfer that stalls or (when asked)
// runs past its time limit is abandoned.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/error.hpp"
#include "update/update_types.hpp"

namespace tarvellon {

// Receives one reply.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Called once with the final status (below 400) before any byte of the body; an error stops
  // the transfer.
  virtual Status begin(long status) = 0;
  // The next piece of the body. An error stops the transfer; false ends it quietly, as if the
  // body had ended there.
  virtual Result<bool> write(std::span<const char> bytes) = 0;
};

// The error of a sink that was given more than the `limit` bytes it accepts. Never fails.
Error body_too_long(std::uint64_t limit);

// GETs `url`, with "Range: bytes=<range_from>-" when given, trusting options.ca_file when set.
// Gives up when less than one byte a second arrives for options.stall_secs, and when the whole
// transfer takes longer than `time_limit_secs` (0: no such limit). Fails with "<url>: status
// code <n>" for a status of 400 or more, with the HTTP client's text for a transport or TLS
// failure, a stall or a time-out, or with the sink's error.
Status https_get(const std::string& url, const UpdateClientOptions& options,
                 std::optional<std::uint64_t> range_from, long time_limit_secs, BodySink& sink);

}  // namespace tarvellon
