// Test fixtures for black-box tests: a child process on real pipes, and a
// temporary folder that removes itself.
#ifndef TESTS_SUPPORT_CHILD_PROCESS_H_
#define TESTS_SUPPORT_CHILD_PROCESS_H_

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace test_support {

// Environment changes for a child: a value sets the variable, nullopt unsets
// it; every other variable is inherited.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// The programs of this build folder, unless ROLLBOOK_BIN / KEEPSAKE_BIN say
// otherwise.
std::string rollbook_bin();
std::string keepsake_bin();

// How a child starts, beyond its environment.
struct ChildOptions {
  std::string working_dir = "";  // empty: ours
  bool close_stdin = false;      // start with descriptor 0 closed, no pipe
  bool close_stdout = false;     // start with descriptor 1 closed, no pipe
  // The child's soft limit on open descriptors (capped at the hard limit).
  std::optional<uint64_t> file_limit = std::nullopt;
  // Also lowers the child's hard limit to `file_limit`, so that it cannot
  // raise its soft limit past it (as prlimit --nofile=N:N would).
  bool hard_file_limit = false;
  // Runs the child on one processor only (the first of ours, by its
  // affinity mask), so that it sees a single usable processor.
  bool one_processor = false;
};

// A started program with pipes on its standard input, output and error.
// The destructor kills it if it still runs.
class ChildProcess {
 public:
  // Starts `program` (no arguments) in `working_dir` (empty: ours).
  ChildProcess(const std::string& program, const EnvChanges& env,
               const std::string& working_dir = "");
  ChildProcess(const std::string& program, const EnvChanges& env, const ChildOptions& options);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Writes `bytes` to the child's standard input; false if the pipe is gone.
  bool write(std::string_view bytes);
  // Closes the child's standard input (end of input).
  void close_stdin();
  // Closes our end of the child's standard output (the host went away).
  void close_stdout();

  // The next line of standard output without its line feed, or nullopt on
  // end of output or after `timeout_ms`.
  std::optional<std::string> read_line(int timeout_ms = 20000);
  // A request and its reply: writes `line` plus "\n", then reads one line.
  std::string request(std::string_view line, int timeout_ms = 20000);

  // Waits for the child to exit (at most `timeout_ms`, then kills it) and
  // gives its exit status (128 + signal when it died of one).
  int wait(int timeout_ms = 20000);
  // What is left of standard output / error, up to end of file. Call after
  // close_stdin() or wait().
  std::string rest_of_stdout();
  std::string stderr_text();

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_buffer_;
  std::string err_buffer_;
  std::optional<int> status_;
};

// Everything a run gave: exit status, standard output and standard error.
struct RunResult {
  int status;
  std::string out;
  std::string err;
};

// Starts `program`, writes all of `input`, closes standard input and waits.
RunResult run_program(const std::string& program, std::string_view input, const EnvChanges& env,
                      const std::string& working_dir = "");

// A fresh folder under the system's temporary folder, removed with all its
// contents when the object goes.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::string& path() const { return path_; }
  // path() + "/" + relative
  std::string sub(std::string_view relative) const;

 private:
  std::string path_;
};

// Writes `contents` to `path`, creating missing parent folders.
void write_file(const std::string& path, std::string_view contents);
// The whole contents of `path` (empty if it cannot be read).
std::string read_file(const std::string& path);

}  // namespace test_support

#endif  // TESTS_SUPPORT_CHILD_PROCESS_H_
