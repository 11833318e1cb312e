/*
 * Runs one libcurl easy transfer per call and streams the body into a BodySink through the on_body
 * callback. A Transfer on https_get's stack is the callback's user pointer for the whole transfer.
 * It carries the sink and what the callback learned: that the body started, an error status, a
 * sink failure, or that the sink asked to stop. After curl_easy_perform returns, https_get reads
 * those fields before libcurl's own code, so the real reason wins over a generic write error.
 * global_init must run before any handle is made.
 */
#include "update/https_get.hpp"

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "base/free_with.hpp"

namespace tarvellon {

namespace {

using CurlHandle = std::unique_ptr<CURL, FreeWith<curl_easy_cleanup>>;

// Redirect hops followed before giving up, so that a redirect loop cannot spin forever.
constexpr long MAX_REDIRECTS = 10;

void global_init() {
  static std::once_flag once;
  // If the lambda throws, std::call_once leaves the flag unset, so a later call tries the global
  // setup again.
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw std::runtime_error("libcurl: global initialisation failed");
    }
  });
}

struct Transfer {
  CURL* handle = nullptr;
  BodySink* sink = nullptr;
  bool started = false;
  bool ended_by_sink = false;
  long error_status = 0;
  std::optional<Error> failure;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // The status is read when the first piece of body arrives, so begin sees the status of the
  // response that body belongs to.
  if (!t.started) {
    t.started = true;
    long status = 0;
    curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400) {
      t.error_status = status;
      // Returning fewer bytes than given makes libcurl abort with CURLE_WRITE_ERROR; the field set
      // just before tells https_get why.
      return 0;
    }
    if (Status s = t.sink->begin(status); !s) {
      t.failure = std::move(s).error();
      return 0;
    }
  }
  Result<bool> more = t.sink->write({data, n});
  if (!more) {
    t.failure = std::move(more).error();
    return 0;
  }
  // The sink's false ends the transfer quietly; ended_by_sink lets https_get accept the write
  // error this causes.
  if (!*more) {
    t.ended_by_sink = true;
    return 0;
  }
  return n;
}

// Setting an option fails only for an unknown option or out of memory: a broken libcurl.
template <class V>
void set(CURL* h, CURLoption option, V value) {
  if (curl_easy_setopt(h, option, value) != CURLE_OK) {
    throw std::runtime_error("libcurl: an option was refused");
  }
}

Error status_error(const std::string& url, long status) {
  return Error(url + ": status code " + std::to_string(status));
}

}  // namespace

Error body_too_long(std::uint64_t limit) {
  return Error("respuesta demasiado larga: más de " + std::to_string(limit) + " bytes");
}

Status https_get(const std::string& url, const UpdateClientOptions& options,
                 std::optional<std::uint64_t> range_from, long time_limit_secs, BodySink& sink) {
  global_init();
  CurlHandle curl(curl_easy_init());
  if (!curl) return Error("libcurl: no handle");
  CURL* h = curl.get();
  // Starts empty so that a failure can tell whether libcurl wrote its own text here.
  char error_text[CURL_ERROR_SIZE] = {};
  Transfer transfer;
  transfer.handle = h;
  transfer.sink = &sink;
  // For example, range_from 1000 gives "1000-", an open-ended range from byte 1000 to the end.
  const std::string range = range_from ? std::to_string(*range_from) + "-" : std::string();

  set(h, CURLOPT_URL, url.c_str());
  set(h, CURLOPT_ERRORBUFFER, error_text);
  set(h, CURLOPT_NOSIGNAL, 1L);
  // Only https, for the first request and every redirect: an address from the reply must never
  // make the program read a local file or speak another protocol.
  set(h, CURLOPT_PROTOCOLS_STR, "https");
  set(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(h, CURLOPT_FOLLOWLOCATION, 1L);
  set(h, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
  set(h, CURLOPT_SSL_VERIFYPEER, 1L);
  set(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // An empty ca_file leaves libcurl's default trust store in use.
  if (!options.ca_file.empty()) set(h, CURLOPT_CAINFO, options.ca_file.c_str());
  set(h, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_secs);
  set(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  set(h, CURLOPT_LOW_SPEED_TIME, options.stall_secs);
  set(h, CURLOPT_TIMEOUT, time_limit_secs);
  set(h, CURLOPT_BUFFERSIZE, static_cast<long>(DOWNLOAD_CHUNK));
  if (range_from) set(h, CURLOPT_RANGE, range.c_str());
  set(h, CURLOPT_WRITEFUNCTION, &on_body);
  set(h, CURLOPT_WRITEDATA, static_cast<void*>(&transfer));

  const CURLcode rc = curl_easy_perform(h);
  // An error status comes first, then the sink's failure, then libcurl's own result.
  if (transfer.error_status != 0) return status_error(url, transfer.error_status);
  if (transfer.failure) return std::move(*transfer.failure);
  // A write error that the sink asked for is a normal end, not a failure.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && transfer.ended_by_sink)) {
    std::string detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(rc);
    return Error(url + ": " + detail);
  }
  // On an empty body on_body never ran, so the status check and begin happen here, and a sink
  // still gets begin for a zero-length 200.
  if (!transfer.started) {
    // An empty body: the status has not been looked at yet.
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400) return status_error(url, status);
    return sink.begin(status);
  }
  return {};
}

}  // namespace tarvellon
