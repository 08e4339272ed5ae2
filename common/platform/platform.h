// The operating-system layer: environment, paths, random bytes, clocks,
// error texts, files and folders, loopback sockets, the standard streams and
// the end of the process. Everything that
// touches a system header for these lives behind this interface
// (platform_posix.cc), so a port to another system replaces one file.
#ifndef COMMON_PLATFORM_PLATFORM_H_
#define COMMON_PLATFORM_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/io_error.h"
#include "common/result.h"

namespace common {

// ---- Process start ---------------------------------------------------------

// Makes sure descriptors 0, 1 and 2 are open, opening /dev/null on each one
// that is closed (read-only for 0, write-only for 1 and 2). Call first thing
// in main, before anything opens a descriptor: otherwise the first socket or
// file would take the place of a missing standard stream, and the stdio loop
// would read from or write to it. With /dev/null there, missing input reads
// as the end of input and missing output drops what is written.
void ensure_standard_streams();

// Raises the soft limit on open descriptors to the hard limit, so that a
// common soft limit of 1024 does not decide how many connections and files
// the process can hold. Gives the soft limit in effect afterwards (unchanged
// when the system refuses), or 0 when it cannot be read.
uint64_t raise_open_file_limit();

// The soft limit on open descriptors now in effect; 0 when it cannot be
// read, and UINT64_MAX when there is none.
uint64_t open_file_limit();

// The number of processors this process may run on (its affinity mask, so a
// program started under taskset counts only those); at least 1.
unsigned usable_processor_count();

// ---- Environment ---------------------------------------------------------

// The value of the environment variable `name`, or nullopt when it is not
// set. A variable set to the empty text counts as set.
std::optional<std::string> get_env(const char* name);

// ---- Paths ---------------------------------------------------------------

// `base` joined with `tail` by '/'. Nothing is put between them when `base`
// is empty or already ends in '/'. `tail` keeps its own separators.
std::string join_path(std::string_view base, std::string_view tail);

// ---- Random bytes and hex ------------------------------------------------

// Fills `out` with random bytes from the system's preferred generator
// (getrandom), falling back to /dev/urandom. When both fail the error is
// "OS Error: " and the first failure's code in decimal.
Status fill_random(std::span<uint8_t> out);

// Each byte of `bytes` as two lowercase hexadecimal digits, high half first.
std::string lower_hex(std::span<const uint8_t> bytes);

// ---- Time ----------------------------------------------------------------

// The real-time clock as 100-nanosecond intervals since 1601-01-01 UTC.
uint64_t precise_system_time();

// A Unix time (`seconds`, `nanoseconds`) as 100-ns intervals since 1601.
int64_t unix_time_to_intervals(int64_t seconds, int64_t nanoseconds);

// ---- Error texts ---------------------------------------------------------

// The system's message for errno `code`, trailing white space removed.
std::string os_error_message(int code);

// "message (os error N)": how an operating-system error reaches a user.
std::string os_error_text(int code);

// ---- Files and folders ---------------------------------------------------

enum class EntryType { kFile, kDirectory, kSymlink, kOther };

struct DirEntry {
  std::string name;  // as the listing gives it; never "." or ".."
  EntryType type;    // a symbolic link is kSymlink, whatever it points to
};

// The entries of the folder at `path`, in the order the system lists them.
// Fails with os_error_text when the folder cannot be opened or read.
Result<std::vector<DirEntry>> list_directory(const std::string& path);

struct FileInfo {
  EntryType type;
  int64_t size;           // bytes
  int64_t mtime_seconds;  // modification time, Unix seconds
  int64_t mtime_nanos;    // and nanoseconds within that second
};

// Metadata of `path`; `follow_links` decides whether a final symbolic link
// is followed (stat) or described itself (lstat).
Result<FileInfo> file_info(const std::string& path, bool follow_links);

// A folder held open for listing, through which the entries inside it are
// opened and described by name: walking a deep tree this way costs the
// system one name per step instead of the whole path each time. Each call
// on an entry also takes the entry's full path (the folder's path, '/', the
// name), only so that it fails as the call by that path would where the
// path is longer than the system takes. Move-only; closes itself.
class Folder {
 public:
  // Opens the folder at `path`, following a final symbolic link; fails as
  // list_directory would.
  static Result<Folder> open(const std::string& path);

  Folder() = default;  // holds nothing
  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  // The entries, as list_directory gives them. Lists once: a second call
  // gives what is left, which is nothing.
  Result<std::vector<DirEntry>> entries();

  // Opens the folder `name` inside this one, as open(`path`) would.
  Result<Folder> open_folder(const std::string& name, const std::string& path) const;

  // Metadata of the entry `name`, as file_info(`path`, `follow_links`).
  Result<FileInfo> entry_info(const std::string& name, const std::string& path,
                              bool follow_links) const;

 private:
  explicit Folder(void* dir) : dir_(dir) {}
  void* dir_ = nullptr;  // the system's DIR
};

// Creates the folder `path` and every missing parent, outermost first, each
// for the user alone (mode 0700). An existing folder is no error; anything
// else in the way fails with os_error_text.
Status create_directories(const std::string& path);

// Creates `path` as an empty file for the user alone (mode 0600) when
// nothing exists there yet; an existing entry of any kind is left untouched
// and is no error. Other failures give os_error_text.
Status create_private_file(const std::string& path);

// A file opened for reading only, while other programs may go on writing,
// renaming or deleting it. Reading never changes the file (not even its
// access time where the system lets us avoid that). Move-only; closes itself.
class InputFile {
 public:
  static Result<InputFile> open(const std::string& path);

  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // Reads up to `size` bytes at the current position; 0 means end of file.
  // Interrupted reads are repeated. Fails with os_error_text.
  Result<std::size_t> read(char* buffer, std::size_t size);

  // Reads exactly `size` bytes; a file that ends first fails with
  // "failed to fill whole buffer".
  Status read_exact(char* buffer, std::size_t size);

  // Moves the position to `offset` bytes from the start.
  Status seek(uint64_t offset);

 private:
  explicit InputFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// ---- Sockets ---------------------------------------------------------------

// The system's handle of an open socket (a descriptor on POSIX).
using SocketHandle = int;

struct ListeningSocket {
  SocketHandle handle;
  uint16_t port;  // the port actually bound
};

// A TCP socket bound to the IPv4 loopback address 127.0.0.1 at `port` (0:
// the system picks a free one) and listening with the system's largest
// backlog. It is non-blocking and is not inherited by child programs; the
// caller owns it. Fails with os_error_text when any step fails (nothing is
// left open then).
Result<ListeningSocket> listen_loopback(uint16_t port);

// Closes `handle`; errors are ignored.
void close_socket(SocketHandle handle);

// Shuts both directions of the connected socket `handle` down without
// closing it, so that whoever polls it sees the end of the connection and
// closes it in turn; `handle` stays valid until then. Errors are ignored
// (the peer may have gone already).
void shut_down_socket(SocketHandle handle);

// ---- Standard streams ----------------------------------------------------

// Reads standard input line by line. Not thread-safe; one per process.
class StdinLineReader {
 public:
  enum class Outcome { kLine, kEnd, kError };

  // Reads the bytes up to and including the next line feed, or up to the
  // end of input, into `line` (replacing its contents). At the end of file
  // an unfinished last line is still returned as a line. kEnd: nothing is
  // left to read: the end of file was reached, or the pipe closed or there
  // is no input handle (an unfinished line is then discarded). kError: a
  // read failed; `error` says how, and the unfinished line stays buffered.
  Outcome read_line(std::string& line, IoError& error);

 private:
  std::string buffer_;
  std::size_t start_ = 0;
  bool at_end_ = false;
};

// Writes all of `bytes` to standard output at once (there is no buffer to
// flush afterwards). A missing output handle drops the bytes without error.
std::optional<IoError> write_stdout(std::string_view bytes);

// Writes `bytes` to standard error; failures are ignored.
void write_stderr(std::string_view bytes);

// Makes a write to a closed pipe fail with EPIPE instead of killing the
// process. Call once at start.
void ignore_broken_pipe_signal();

// ---- End of the process ----------------------------------------------------

// Ends the process at once with `status`, running neither static
// destructors nor exit handlers, so that threads still running (which the
// process does not wait for) never see the program's static objects torn
// down under them. Nothing is buffered: the standard streams are written
// directly. In a build with the leak checker, the leak check still runs
// first.
[[noreturn]] void exit_process(int status);

}  // namespace common

#endif  // COMMON_PLATFORM_PLATFORM_H_
