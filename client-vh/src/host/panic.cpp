/*
 * Turns a failure into one log line tagged with the calling thread's name.
 */
#include "host/panic.hpp"

#include "host/log.hpp"
#include "platform/thread.hpp"

namespace tarvellon {

void panic_hook(std::string_view description) {
  app_log("PÁNICO en el hilo " + platform::current_thread_name() + ": " + std::string(description));
}

std::string describe_exception(const std::exception_ptr& failure) {
  // A null pointer holds no exception to rethrow.
  if (!failure) return "fallo desconocido";
  try {
    // Rethrowing is the only way to learn the type, so each catch picks the text.
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "excepción sin descripción";
  }
}

}  // namespace tarvellon
