// Child processes on real pipes, and temporary folders, for black-box tests.
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

// The parent's whole environment is copied from here before the test's own changes are applied.
extern char** environ;

namespace test_support {
namespace {

std::string bin_from_env(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

// Setting the descriptor to -1 makes a second close harmless, and read_some and write treat -1 as
// a stream that is gone.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads whatever `fd` has within `timeout_ms` into `buffer`; false on end of
// file or timeout.
bool read_some(int fd, std::string& buffer, int timeout_ms) {
  // A descriptor that is already closed counts as end of file, so later reads stop at once.
  if (fd < 0) return false;
  struct pollfd p {
    fd, POLLIN, 0
  };
  int ready;
  // poll is retried when a signal interrupts it; a result of 0 means timeout and any other error
  // also ends the read with false.
  do {
    ready = ::poll(&p, 1, timeout_ms);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  // Each call makes one read of at most 64 KiB, so callers loop until it returns false.
  char chunk[65536];
  ssize_t n;
  do {
    n = ::read(fd, chunk, sizeof chunk);
  } while (n < 0 && errno == EINTR);
  // n == 0 is end of file: every write end of the pipe is closed.
  if (n <= 0) return false;
  buffer.append(chunk, static_cast<std::size_t>(n));
  return true;
}

// Reads until end of file, or until 30 seconds pass with no data, then closes the descriptor, so a
// later call returns an empty string.
std::string read_to_end(int& fd) {
  std::string out;
  while (read_some(fd, out, 30000)) {
  }
  close_fd(fd);
  return out;
}

}  // namespace

std::string rollbook_bin() { return bin_from_env("ROLLBOOK_BIN", PROGRAM_DIR "/rollbook"); }
std::string keepsake_bin() { return bin_from_env("KEEPSAKE_BIN", PROGRAM_DIR "/keepsake"); }

ChildProcess::ChildProcess(const std::string& program, const EnvChanges& env,
                           const std::string& working_dir)
    : ChildProcess(program, env, ChildOptions{.working_dir = working_dir}) {}

// SIGPIPE is ignored in the test process so that writing to a child that has exited makes write()
// fail instead of killing the test; the child sets it back to the default before execve, because
// an ignored signal stays ignored across exec.
ChildProcess::ChildProcess(const std::string& program, const EnvChanges& env,
                           const ChildOptions& options) {
  const std::string& working_dir = options.working_dir;
  ::signal(SIGPIPE, SIG_IGN);
  // O_CLOEXEC closes the unused pipe ends in the child at execve; the copies made by dup2 onto 0,
  // 1 and 2 do not keep that flag, so those stay open.
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // Build the environment before forking.
  std::map<std::string, std::string> vars;
  // Entries go into a sorted map, so a name found in env replaces the inherited value and nullopt
  // removes it.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::size_t eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : env) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  // The strings and the pointer array are built before fork, so the child needs no allocation
  // before execve; envp points into entries, which must stay alive until then.
  std::vector<std::string> entries;
  for (const auto& [name, value] : vars) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program_copy = program;
  char* argv[] = {program_copy.data(), nullptr};

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    // The descriptor is closed after dup2, so the child starts with no standard input at all,
    // which is different from an empty pipe.
    if (options.close_stdin) ::close(0);
    if (options.close_stdout) ::close(1);
    // The soft limit is capped at the hard limit: asking for 64 with a hard limit of 1024 gives a
    // soft limit of 64, and with hard_file_limit set the hard limit also drops to 64. A failing
    // setrlimit is ignored.
    if (options.file_limit) {
      struct rlimit limit {};
      if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        const rlim_t wanted = static_cast<rlim_t>(*options.file_limit);
        limit.rlim_cur = wanted < limit.rlim_max ? wanted : limit.rlim_max;
        if (options.hard_file_limit) limit.rlim_max = limit.rlim_cur;
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
    }
    // The lowest-numbered processor in the current affinity mask is chosen; if the mask cannot be
    // read or set, the child exits with 125.
    if (options.one_processor) {
      cpu_set_t ours;
      if (::sched_getaffinity(0, sizeof ours, &ours) != 0) ::_exit(125);
      int first = 0;
      while (first < CPU_SETSIZE && !CPU_ISSET(first, &ours)) ++first;
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(first, &one);
      if (::sched_setaffinity(0, sizeof one, &one) != 0) ::_exit(125);
    }
    ::signal(SIGPIPE, SIG_DFL);
    // Exit statuses 126 (chdir failed) and 127 (execve failed) reach the test through wait().
    if (!working_dir.empty() && ::chdir(working_dir.c_str()) != 0) ::_exit(126);
    ::execve(program_copy.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The parent keeps the write end of the child's input and the read ends of its output and error.
  in_ = in_pipe[1];
  out_ = out_pipe[0];
  err_ = err_pipe[0];
}

// Input is closed first so the child sees end of input; the child is killed only if wait() never
// recorded a status, and it is always reaped so it cannot stay behind as a zombie.
ChildProcess::~ChildProcess() {
  close_fd(in_);
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  close_fd(out_);
  close_fd(err_);
}

// Loops over partial writes; it returns false once the descriptor is closed or a write fails, for
// example with EPIPE after the child has closed its input.
bool ChildProcess::write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (in_ < 0) return false;
    ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void ChildProcess::close_stdin() { close_fd(in_); }
void ChildProcess::close_stdout() { close_fd(out_); }

// Whole lines already in out_buffer_ are returned first; one deadline covers every read, and a
// trailing partial line stays in the buffer for rest_of_stdout.
std::optional<std::string> ChildProcess::read_line(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    std::size_t newline = out_buffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = out_buffer_.substr(0, newline);
      out_buffer_.erase(0, newline + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    // With timeout_ms 0 the time left is at once zero or less, so only lines already in the buffer
    // can be returned.
    if (left <= 0 || !read_some(out_, out_buffer_, static_cast<int>(left))) return std::nullopt;
  }
}

// A failed write is not reported here; a missing reply comes back as the text "<no reply>", which
// is not valid JSON.
std::string ChildProcess::request(std::string_view line, int timeout_ms) {
  write(std::string(line) + "\n");
  return read_line(timeout_ms).value_or("<no reply>");
}

// Polls every 2 ms without blocking; when the deadline passes it kills and reaps the child. The
// cached status makes later calls return at once and stops the destructor from killing.
int ChildProcess::wait(int timeout_ms) {
  if (status_) return *status_;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  while (true) {
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    ::usleep(2000);
  }
  // Exit code 3 gives 3; death by SIGKILL (signal 9) gives 137.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return *status_;
}

// End of file comes only once every write end of the pipe is closed, normally when the child has
// exited.
std::string ChildProcess::rest_of_stdout() {
  std::string rest = std::move(out_buffer_);
  out_buffer_.clear();
  return rest + read_to_end(out_);
}

// The text is kept in err_buffer_, so each call returns all of standard error; after the first
// call err_ is -1 and nothing more is read.
std::string ChildProcess::stderr_text() {
  err_buffer_ += read_to_end(err_);
  return err_buffer_;
}

RunResult run_program(const std::string& program, std::string_view input, const EnvChanges& env,
                      const std::string& working_dir) {
  ChildProcess child(program, env, working_dir);
  // Write from a thread-free loop: small inputs fit the pipe; large ones are
  // drained as we go by reading output between writes.
  std::string out;
  std::size_t written = 0;
  while (written < input.size()) {
    // Input is written in chunks of at most 32768 bytes (1 << 15).
    std::size_t chunk = std::min<std::size_t>(input.size() - written, 1 << 15);
    if (!child.write(input.substr(written, chunk))) break;
    written += chunk;
    while (auto line = child.read_line(0)) out += *line + "\n";
  }
  // The order matters: closing input lets the child finish, both outputs are then read to end of
  // file, and wait() comes last.
  child.close_stdin();
  out += child.rest_of_stdout();
  std::string err = child.stderr_text();
  int status = child.wait();
  return {status, out, err};
}

TempDir::TempDir() {
  // mkdtemp replaces the XXXXXX and creates the folder with mode 0700, so each TempDir is new and
  // not shared with another test.
  std::string pattern = (std::filesystem::temp_directory_path() / "rollbook-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Restore permissions that a test may have taken away, then remove.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // chmod follows symlinks, so links are skipped; every real entry gets 0700 so that remove_all
    // can enter and delete it. Errors are ignored.
    if (!it->is_symlink(ignored)) ::chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::sub(std::string_view relative) const {
  return path_ + "/" + std::string(relative);
}

void write_file(const std::string& path, std::string_view contents) {
  std::filesystem::path p(path);
  // Parent folders are created first; errors from writing the file itself are not reported.
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace test_support
