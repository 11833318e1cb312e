/*
 * Turns std::error_code values into LinkError values and renders errors as text. is_os_error picks
 * the form: operating-system errors become Os { code, kind, message }, with the kind name from
 * errno_kind, and any other category becomes Custom { kind: Other, ... }. io_error_message gives a
 * shorter one-line form. to_string writes each LinkError kind as its name with its carried value.
 */
#include "noise/link_error.hpp"

#include <asio/error.hpp>
#include <cerrno>

#include "base/error.hpp"

namespace tarvellon::noise {

namespace {

// Maps an errno value to a kind name, e.g. ECONNREFUSED gives "ConnectionRefused". EACCES and
// EPERM share "PermissionDenied", and every unlisted value gives "Uncategorized".
const char* errno_kind(int code) {
  switch (code) {
    case ECONNREFUSED:
      return "ConnectionRefused";
    case ECONNRESET:
      return "ConnectionReset";
    case ECONNABORTED:
      return "ConnectionAborted";
    case ENOTCONN:
      return "NotConnected";
    case EADDRINUSE:
      return "AddrInUse";
    case EADDRNOTAVAIL:
      return "AddrNotAvailable";
    case EPIPE:
      return "BrokenPipe";
    case ETIMEDOUT:
      return "TimedOut";
    case EHOSTUNREACH:
      return "HostUnreachable";
    case ENETUNREACH:
      return "NetworkUnreachable";
    case ENETDOWN:
      return "NetworkDown";
    case EINTR:
      return "Interrupted";
    case EAGAIN:
      return "WouldBlock";
    case EACCES:
    case EPERM:
      return "PermissionDenied";
    case ENOENT:
      return "NotFound";
    case EEXIST:
      return "AlreadyExists";
    case EINVAL:
      return "InvalidInput";
    default:
      return "Uncategorized";
  }
}

}  // namespace

// Stores the full text form, so two Io errors compare equal only when their rendered texts match.
LinkError LinkError::io(const std::error_code& ec) {
  return io_text(io_error_text(ec));
}

bool is_os_error(const std::error_code& ec) {
  // Asio reports socket errors in a system category of its own.
  return ec.category() == std::system_category() || ec.category() == std::generic_category() ||
         ec.category() == asio::error::get_system_category();
}

// Errors of other categories yield only their message, without the number.
std::string io_error_message(const std::error_code& ec) {
  if (is_os_error(ec)) return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
  return ec.message();
}

std::string io_error_text(const std::error_code& ec) {
  if (is_os_error(ec)) {
    return "Os { code: " + std::to_string(ec.value()) + ", kind: " + errno_kind(ec.value()) +
           ", message: " + debug_quoted(ec.message()) + " }";
  }
  return "Custom { kind: Other, error: " + debug_quoted(ec.message()) + " }";
}

// The Io text goes in unquoted because it is already a text form. The Handshake text is quoted.
std::string LinkError::to_string() const {
  switch (kind) {
    case Kind::Io:
      return "Io(" + text + ")";
    case Kind::Handshake:
      return "Handshake(" + debug_quoted(text) + ")";
    case Kind::StaticMismatch:
      return "StaticMismatch";
    case Kind::Rejected:
      return "Rejected(" + std::to_string(status) + ")";
    case Kind::TooLarge:
      return "TooLarge";
  }
  // Reached only for a kind value outside the enumerators; it renders as Io.
  return "Io(" + text + ")";
}

}  // namespace tarvellon::noise
