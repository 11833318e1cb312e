/*
 * Starts child programs through posix_spawn in two ways. spawn_captured returns a record holding
 * the pid, the read ends of pipes carrying the child's stdout and stderr, and a descriptor tied to
 * its exit. spawn_detached runs the program in a new session with every standard stream on
 * /dev/null and reaps it from a background thread. Both reset the child's signals through
 * default_signals, and wait_child turns a waitpid status into an exit code or a signal number.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

extern char** environ;

namespace tarvellon::platform {
namespace {

// Error text for an errno value or a posix_spawn return code; both use the same numbering.
std::string system_text(int err) {
  return std::system_category().message(err);
}

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// argv for posix_spawn: the program, then each argument, then the terminating null.
std::vector<char*> spawn_argv(const std::string& program, const std::vector<std::string>& args) {
  // The pointers borrow the buffers of program and args, so the vector is usable only while those
  // strings live unchanged; "/bin/ls" with {"-l"} gives three slots: "/bin/ls", "-l", null.
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// The runtime's threads may block or ignore signals; a child starts with the defaults.
void default_signals(posix_spawnattr_t& attr, short extra_flags) {
  // An empty mask unblocks every signal in the child, and SIGPIPE, SIGINT and SIGTERM get their
  // default actions back; without the SETSIGMASK and SETSIGDEF flags posix_spawn would ignore both
  // sets.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(
      &attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra_flags));
}

// A pidfd for the child, which becomes readable once it exits; -1 when the headers lack the call
// or the kernel refuses it.
int open_exit_fd(int pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace

// Closes any descriptor already held before taking the new one; reset(-1) just lets go.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<ChildProcess> spawn_captured(const std::string& program,
                                    const std::vector<std::string>& args) {
  int out[2];
  int err[2];
  // Close-on-exec, so the child keeps only the copies placed on 1 and 2.
  if (pipe2(out, O_CLOEXEC) != 0) return Error(system_text(errno));
  UniqueFd out_r(out[0]), out_w(out[1]);
  // If this fails, the first pipe's ends are already owned by out_r and out_w.
  if (pipe2(err, O_CLOEXEC) != 0) return Error(system_text(errno));
  UniqueFd err_r(err[0]), err_w(err[1]);

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err_w.get(), 2);
  default_signals(setup.attr, 0);
  std::vector<char*> argv = spawn_argv(program, args);

  pid_t pid = -1;
  // No PATH search here, so program must be a path; posix_spawn returns its error number rather
  // than setting errno.
  int rc = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (rc != 0) return Error(system_text(rc));

  // Only the read ends go into the record; the write ends stay with out_w and err_w in this frame.
  ChildProcess child;
  child.pid = pid;
  child.stdout_pipe = std::move(out_r);
  child.stderr_pipe = std::move(err_r);
  child.exit_fd = UniqueFd(open_exit_fd(pid));
  return child;
}

Result<ExitStatus> wait_child(int pid) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) break;
    // An interrupted wait is restarted; any other failure, such as a pid that is not our child,
    // returns its error.
    if (r < 0 && errno == EINTR) continue;
    return Error(system_text(errno));
  }
  ExitStatus out;
  // exit(3) gives code 3 and no signal; a death by SIGKILL gives signal 9 and no code.
  if (WIFEXITED(status)) {
    out.code = static_cast<std::uint32_t>(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    out.signal = WTERMSIG(status);
  }
  return out;
}

Status spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  default_signals(setup.attr, POSIX_SPAWN_SETSID);
  std::vector<char*> argv = spawn_argv(program, args);

  pid_t pid = -1;
  // A name without a slash, such as "xdg-open", is looked up in PATH; "./tool" or "/usr/bin/tool"
  // is used as given.
  const bool search = program.find('/') == std::string::npos;
  int rc =
      search
          ? posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ)
          : posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (rc != 0) return Error(system_text(rc));
  // The detached thread waits for the child so its exit is reaped; the status is dropped.
  std::thread([pid] { (void)wait_child(pid); }).detach();
  return {};
}

}  // namespace tarvellon::platform
