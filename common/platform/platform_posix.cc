// The POSIX implementation of the platform layer.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/platform/platform.h"
#include "common/text/text.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
// Defined when the build uses AddressSanitizer, which GCC signals with __SANITIZE_ADDRESS__;
// exit_process then runs the leak check itself.
#define COMMON_HAVE_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
// The same flag for compilers such as Clang, which report AddressSanitizer through __has_feature
// instead.
#define COMMON_HAVE_LEAK_CHECK 1
#endif
#endif

namespace common {

// ---- Process start -----------------------------------------------------------

void ensure_standard_streams() {
  // Descriptors are checked in ascending order 0, 1, 2, so when one is found closed, every lower
  // one is already open or has just been filled.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    // Only a definite EBADF means "closed"; an open descriptor, or any other failure of the query,
    // leaves the slot alone.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Every lower descriptor is open by now, so open() gives `fd` itself.
    // Without /dev/null there is nothing better to put there; the stream
    // stays closed.
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    // When open() returns `fd` itself it is kept as is; any other number is moved onto `fd` with
    // dup2 and the extra descriptor is closed.
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

namespace {

// Maps RLIM_INFINITY to UINT64_MAX so "no limit" compares above any finite count; other values
// pass through unchanged.
uint64_t limit_value(rlim_t value) {
  return value == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(value);
}

}  // namespace

// Raises the soft limit on open descriptors to the hard limit and returns the soft limit now in
// force, e.g. soft 1024 with hard 524288 gives 524288. If setrlimit refuses, the old soft limit is
// returned; 0 means the limits could not be read at all.
uint64_t raise_open_file_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur != limit.rlim_max) {
    struct rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit_value(limit.rlim_cur);
}

uint64_t open_file_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return limit_value(limit.rlim_cur);
}

// Counts the CPUs in the calling thread's affinity mask (pid 0 means the caller), not all CPUs in
// the machine. The result is never below 1, even when the query fails or the mask is empty.
unsigned usable_processor_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

// ---- Environment and paths -------------------------------------------------

std::optional<std::string> get_env(const char* name) {
  // A variable that is set to the empty string gives "", not nullopt; only an unset variable gives
  // nullopt.
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string join_path(std::string_view base, std::string_view tail) {
  std::string out(base);
  // A '/' is added only when `base` is non-empty and does not already end in one: "" + "x" gives
  // "x", and "/data/" + "x" gives "/data/x".
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(tail);
  return out;
}

// ---- Random bytes ------------------------------------------------------------

namespace {

// Reads all of `out` from /dev/urandom; gives 0 or the errno of the failure.
int read_urandom(std::span<uint8_t> out) {
  // The loop below retries EINTR and treats a zero-byte read as EIO, so it ends only when `out` is
  // full or a real error occurs. The descriptor is closed in both cases.
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  std::size_t done = 0;
  int result = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      result = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return result;
}

}  // namespace

// Fills `out` with getrandom(), retrying EINTR and continuing after short returns. If getrandom
// fails, the whole span is filled again from /dev/urandom. The error reported is getrandom's first
// errno, not /dev/urandom's. An empty span returns success without any system call.
Status fill_random(std::span<uint8_t> out) {
  std::size_t done = 0;
  int first_error = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      first_error = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (first_error == 0) return {};
  if (read_urandom(out) == 0) return {};
  return fail("OS Error: " + std::to_string(first_error));
}

// Two characters per byte with the high nibble first, so the bytes 0x0f and 0xa0 give "0fa0". Each
// half indexes kLowerHexDigits with a value from 0 to 15.
std::string lower_hex(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kLowerHexDigits[b >> 4]);
    out.push_back(kLowerHexDigits[b & 0xF]);
  }
  return out;
}

// ---- Time ----------------------------------------------------------------------

namespace {
// The offset between the 1601 epoch and the Unix epoch, in whole seconds.
constexpr int64_t kSecondsFrom1601To1970 = 11644473600;
}

// Counts 100-ns intervals since 1601. Example: (1 s, 250 ns) gives (1 + 11644473600) × 10,000,000
// + 250 / 100 = 116444736010000002. The nanoseconds are truncated, so 250 ns counts as 2
// intervals.
int64_t unix_time_to_intervals(int64_t seconds, int64_t nanoseconds) {
  return (seconds + kSecondsFrom1601To1970) * 10'000'000 + nanoseconds / 100;
}

uint64_t precise_system_time() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<uint64_t>(unix_time_to_intervals(now.tv_sec, now.tv_nsec));
}

// ---- Error texts -------------------------------------------------------------------

std::string os_error_message(int code) {
  char buffer[256];
  // GNU strerror_r gives a pointer to the text (maybe not into `buffer`).
  const char* text = ::strerror_r(code, buffer, sizeof buffer);
  return std::string(trim_end(text));
}

// Appends the numeric code to the system text, e.g. ENOENT gives "No such file or directory (os
// error 2)".
std::string os_error_text(int code) {
  return os_error_message(code) + " (os error " + std::to_string(code) + ")";
}

// ---- Files and folders -------------------------------------------------------------

namespace {

// Anything that is not a regular file, a directory or a link, such as a device, FIFO or socket,
// becomes kOther.
EntryType type_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::kFile;
  if (S_ISDIR(mode)) return EntryType::kDirectory;
  if (S_ISLNK(mode)) return EntryType::kSymlink;
  return EntryType::kOther;
}

// stat follows links, so a link that points to a directory also counts as a directory here.
bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The parent of `path` ("" for a bare name), or nullopt for a root.
std::optional<std::string> parent_of(const std::string& path) {
  // Trailing slashes are dropped first. Traces: "a/b/c" gives "a/b"; "a//b/" gives "a" (repeated
  // slashes before the last part collapse); "/a" gives "/"; "a" gives ""; "/" gives nullopt.
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  std::size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return std::string();
  if (end == 1 && path[0] == '/') return std::nullopt;
  std::size_t parent_end = slash;
  while (parent_end > 1 && path[parent_end - 1] == '/') --parent_end;
  return path.substr(0, parent_end == 0 ? 1 : parent_end);
}

}  // namespace

// The Folder is a local, so its directory stream is closed when this returns, on both success and
// failure.
Result<std::vector<DirEntry>> list_directory(const std::string& path) {
  COMMON_ASSIGN_OR_RETURN(Folder folder, Folder::open(path));
  return folder.entries();
}

namespace {

FileInfo info_of(const struct stat& st) {
  return FileInfo{type_of_mode(st.st_mode), static_cast<int64_t>(st.st_size),
                  static_cast<int64_t>(st.st_mtim.tv_sec),
                  static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

// True when the system refuses `path` whole for its length alone: a call by
// that path fails with ENAMETOOLONG before anything is looked up.
bool too_long_for_system(const std::string& path) { return path.size() >= PATH_MAX; }

}  // namespace

// With `follow_links` false, lstat describes the link itself, so the type is kSymlink; with it
// true, stat describes the target.
Result<FileInfo> file_info(const std::string& path, bool follow_links) {
  struct stat st {};
  int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return fail(os_error_text(errno));
  return info_of(st);
}

// On success the returned Folder owns the DIR stream and closes it when destroyed.
Result<Folder> Folder::open(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return fail(os_error_text(errno));
  return Folder(dir);
}

// The source's pointer is cleared, so only one object ever calls closedir on a stream.
Folder::Folder(Folder&& other) noexcept : dir_(other.dir_) { other.dir_ = nullptr; }

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    if (dir_ != nullptr) ::closedir(static_cast<DIR*>(dir_));
    dir_ = other.dir_;
    other.dir_ = nullptr;
  }
  return *this;
}

Folder::~Folder() {
  if (dir_ != nullptr) ::closedir(static_cast<DIR*>(dir_));
}

// Reads the stream to its end, so a second call on the same Folder returns an empty list. errno is
// reset before each readdir because a null return alone cannot tell "end" from "error". "." and
// ".." are skipped. Any failure discards the entries already read.
Result<std::vector<DirEntry>> Folder::entries() {
  DIR* dir = static_cast<DIR*>(dir_);
  std::vector<DirEntry> entries;
  while (true) {
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return fail(os_error_text(errno));
      return entries;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    EntryType type;
    switch (entry->d_type) {
      case DT_REG:
        type = EntryType::kFile;
        break;
      case DT_DIR:
        type = EntryType::kDirectory;
        break;
      case DT_LNK:
        type = EntryType::kSymlink;
        break;
      // Some file systems leave d_type unfilled, so the type is looked up by name relative to this
      // directory. AT_SYMLINK_NOFOLLOW keeps links reported as links, as in the other cases.
      case DT_UNKNOWN: {
        struct stat st {};
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          return fail(os_error_text(errno));
        }
        type = type_of_mode(st.st_mode);
        break;
      }
      default:
        type = EntryType::kOther;
        break;
    }
    entries.push_back({std::string(name), type});
  }
}

// `name` is resolved relative to this folder's own descriptor. `path` is used only for the length
// check, so a full path the system would refuse fails with ENAMETOOLONG, just as the by-path calls
// do.
Result<Folder> Folder::open_folder(const std::string& name, const std::string& path) const {
  if (too_long_for_system(path)) return fail(os_error_text(ENAMETOOLONG));
  // The flags opendir itself opens with.
  const int fd = ::openat(::dirfd(static_cast<DIR*>(dir_)), name.c_str(),
                          O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // errno is saved before close() can overwrite it. After a successful fdopendir, the new DIR
    // owns `fd`.
    const int error = errno;
    ::close(fd);
    return fail(os_error_text(error));
  }
  return Folder(dir);
}

Result<FileInfo> Folder::entry_info(const std::string& name, const std::string& path,
                                    bool follow_links) const {
  // Same length rule as open_folder. Passing 0 as the flag makes fstatat follow a final link,
  // which matches stat.
  if (too_long_for_system(path)) return fail(os_error_text(ENAMETOOLONG));
  struct stat st {};
  if (::fstatat(::dirfd(static_cast<DIR*>(dir_)), name.c_str(), &st,
                follow_links ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(os_error_text(errno));
  }
  return info_of(st);
}

// Tries mkdir directly and recurses to the parent only on ENOENT. Example "t/a/b" where only t
// exists: mkdir t/a/b fails with ENOENT, the recursion creates t/a, then the retry creates t/a/b.
// Mode 0700 is still reduced by the umask.
Status create_directories(const std::string& path) {
  if (path.empty()) return {};
  if (::mkdir(path.c_str(), 0700) == 0) return {};
  int error = errno;
  // EEXIST on an existing directory counts as success. An existing file, or ENOTDIR because a
  // parent is a file, fails with the first error.
  if (error != ENOENT) {
    if (is_directory(path)) return {};
    return fail(os_error_text(error));
  }
  std::optional<std::string> parent = parent_of(path);
  if (!parent) return fail("failed to create whole tree");
  COMMON_TRY(create_directories(*parent));
  if (::mkdir(path.c_str(), 0700) == 0) return {};
  error = errno;
  // If the retry fails but a directory is now at `path`, for example one created at the same time
  // by someone else, the call still succeeds.
  if (is_directory(path)) return {};
  return fail(os_error_text(error));
}

// The file is created empty with mode 0600 and closed at once. Because of O_EXCL, an entry already
// at `path` yields EEXIST, which is returned as success without opening it.
Status create_private_file(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno == EEXIST ? Status() : fail(os_error_text(errno));
  ::close(fd);
  return {};
}

Result<InputFile> InputFile::open(const std::string& path) {
  // O_NOATIME is allowed only to the file's owner or a privileged process. EPERM from it triggers
  // one retry without the flag.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOATIME);
  if (fd < 0 && errno == EPERM) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  return InputFile(fd);
}

InputFile::InputFile(InputFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Retries EINTR. A result of 0 means end of file, or that `size` was 0.
Result<std::size_t> InputFile::read(char* buffer, std::size_t size) {
  while (true) {
    ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(os_error_text(errno));
  }
}

// Loops over short reads. On failure, the bytes already read stay in `buffer` and the file
// position has moved past them. Example: "hello world" after seek(6) fills 5 bytes with "world";
// one more byte then hits 0 and fails.
Status InputFile::read_exact(char* buffer, std::size_t size) {
  while (size > 0) {
    Result<std::size_t> n = read(buffer, size);
    if (!n.ok()) return fail(n.error());
    if (*n == 0) return fail("failed to fill whole buffer");
    buffer += *n;
    size -= *n;
  }
  return {};
}

Status InputFile::seek(uint64_t offset) {
  // The offset is absolute, measured from the start of the file.
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return fail(os_error_text(errno));
  return {};
}

// ---- Standard streams ------------------------------------------------------------

StdinLineReader::Outcome StdinLineReader::read_line(std::string& line, IoError& error) {
  // `buffer_` holds unread input from `start_` onward. Lines are returned with their '\n'. A final
  // line without one is returned only once end of input is seen. `scan_from` skips bytes already
  // searched, so each byte is scanned for a newline only once.
  constexpr std::size_t kChunk = 1 << 16;
  std::size_t scan_from = start_;
  while (true) {
    const char* base = buffer_.data();
    const void* newline = scan_from < buffer_.size()
                              ? std::memchr(base + scan_from, '\n', buffer_.size() - scan_from)
                              : nullptr;
    if (newline != nullptr) {
      std::size_t end = static_cast<std::size_t>(static_cast<const char*>(newline) - base) + 1;
      // Example: buffer "ab\ncd" with start_ 0 returns "ab\n" and sets start_ to 3. The next call
      // finds no newline in "cd", erases "ab\n", and reads more input after "cd".
      line.assign(buffer_, start_, end - start_);
      start_ = end;
      return Outcome::kLine;
    }
    if (at_end_) {
      if (start_ >= buffer_.size()) return Outcome::kEnd;
      line.assign(buffer_, start_, std::string::npos);
      start_ = buffer_.size();
      return Outcome::kLine;
    }
    // Drop what earlier lines used before the buffer grows.
    if (start_ > 0) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    scan_from = buffer_.size();
    std::size_t old_size = buffer_.size();
    buffer_.resize(old_size + kChunk);
    ssize_t n;
    do {
      n = ::read(STDIN_FILENO, buffer_.data() + old_size, kChunk);
    } while (n < 0 && errno == EINTR);
    // errno is copied before resize() runs, since resize could change it.
    int read_errno = errno;
    // Shrinks the buffer back to the bytes actually read, dropping the unused part of the 64 KiB
    // chunk.
    buffer_.resize(old_size + static_cast<std::size_t>(n > 0 ? n : 0));
    if (n == 0) {
      at_end_ = true;
    } else if (n < 0) {
      // A closed writer or a missing input handle is the end of input.
      if (read_errno == EPIPE || read_errno == EBADF) {
        at_end_ = true;
        buffer_.clear();
        start_ = 0;
        return Outcome::kEnd;
      }
      // The buffer and `start_` are kept, so a later call can try the read again without losing
      // data.
      error = IoError::os(read_errno);
      return Outcome::kError;
    }
  }
}

// Returns nullopt on success. A closed stdout (EBADF) also returns nullopt and the bytes are
// dropped. A write that accepts zero bytes is reported as WriteZero rather than retried forever.
std::optional<IoError> write_stdout(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EBADF) return std::nullopt;  // no output handle: dropped
      return IoError::os(errno);
    }
    if (n == 0) return IoError::simple(IoErrorKind::WriteZero, "failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

// Any error or zero-byte write silently ends the write; nothing is reported.
void write_stderr(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// With SIGPIPE ignored, a write to a closed pipe fails with EPIPE instead of ending the process,
// and write_stdout reports it as an IoError.
void ignore_broken_pipe_signal() { ::signal(SIGPIPE, SIG_IGN); }

// ---- Sockets -----------------------------------------------------------------

Result<ListeningSocket> listen_loopback(uint16_t port) {
  // The socket is non-blocking and close-on-exec. Port 0 lets the system choose a free port, and
  // getsockname then reads back the port actually bound.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(os_error_text(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // errno is saved before close() so the error text belongs to whichever of bind, listen or
    // getsockname failed.
    const int code = errno;
    ::close(fd);
    return fail(os_error_text(code));
  }
  return ListeningSocket{fd, ntohs(address.sin_port)};
}

void close_socket(SocketHandle handle) { ::close(handle); }

void shut_down_socket(SocketHandle handle) { ::shutdown(handle, SHUT_RDWR); }

// ---- End of the process ------------------------------------------------------

void exit_process(int status) {
#if defined(COMMON_HAVE_LEAK_CHECK)
  // _exit skips the handlers that run at normal exit, including the one that usually runs the leak
  // check, so the check is run here first.
  __lsan_do_leak_check();
#endif
  ::_exit(status);
}

}  // namespace common
