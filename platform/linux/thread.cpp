#include "platform/thread.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>

namespace tarvellon::platform {

namespace {
// The kernel names every new thread after the process; a thread that still carries that name
// counts as unnamed.
std::string process_comm() {
  std::array<char, 16> buf{};
  if (pthread_getname_np(pthread_self(), buf.data(), buf.size()) != 0) return {};
  return buf.data();
}
thread_local bool named_here = false;
}  // namespace

void set_current_thread_name(const std::string& name) {
  std::string cut = name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
  named_here = true;
}

std::string current_thread_name() {
  bool is_main = getpid() == static_cast<pid_t>(syscall(SYS_gettid));
  if (named_here) {
    std::string own = process_comm();
    if (!own.empty()) return own;
  }
  return is_main ? "main" : "?";
}

void raise_thread_priority() {
  // Without CAP_SYS_NICE only a lower priority can be chosen; try the nice value, ignore refusal.
  pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(tid), -10);
}

}  // namespace tarvellon::platform
