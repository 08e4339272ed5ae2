#include "common/platform/platform.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "common/platform/io_error.h"
#include "tests/support/child_process.h"

namespace common {
namespace {

TEST(PlatformTest, JoinPath) {
  // An empty base gives the tail unchanged, and a base that already ends in '/' gets no second
  // slash.
  EXPECT_EQ(join_path("", ".codex"), ".codex");
  EXPECT_EQ(join_path("/home/u", ".codex"), "/home/u/.codex");
  EXPECT_EQ(join_path("/data/", "Rollbook"), "/data/Rollbook");
  EXPECT_EQ(join_path("/h", ".local/state/rollbook"), "/h/.local/state/rollbook");
}

TEST(PlatformTest, EnvironmentEmptyCountsAsSet) {
  ::setenv("PLATFORM_TEST_EMPTY", "", 1);
  ::unsetenv("PLATFORM_TEST_UNSET");
  // An empty value is still "set"; only unsetenv makes get_env return nullopt.
  EXPECT_EQ(get_env("PLATFORM_TEST_EMPTY"), std::optional<std::string>(""));
  EXPECT_EQ(get_env("PLATFORM_TEST_UNSET"), std::nullopt);
}

TEST(PlatformTest, RandomAndHex) {
  uint8_t a[32] = {}, b[32] = {};
  ASSERT_TRUE(fill_random(a).ok());
  ASSERT_TRUE(fill_random(b).ok());
  // Two separate 32-byte fills are expected to differ, and hex needs two digits per byte, hence 64
  // characters.
  EXPECT_NE(lower_hex(a), lower_hex(b));
  EXPECT_EQ(lower_hex(a).size(), 64u);
  const uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  // Each byte becomes two digits with the high nibble first, including leading zeros.
  EXPECT_EQ(lower_hex(bytes), "000fa0ff");
}

TEST(PlatformTest, TimeIn100nsIntervalsSince1601) {
  // 11644473600 s × 10,000,000 = 116444736000000000. In the second case, 250 ns truncates to 2
  // intervals.
  EXPECT_EQ(unix_time_to_intervals(0, 0), 116444736000000000);
  EXPECT_EQ(unix_time_to_intervals(1, 250), 116444736010000002);
  uint64_t now = precise_system_time();
  // Only a lower bound can be checked, since the clock keeps moving.
  EXPECT_GT(now, 133000000000000000u);  // after 2022
}

TEST(IoErrorTest, OsErrorTextsAndCategories) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  struct Case {
    int code;
    const char* kind;
  } cases[] = {
      {ENOENT, "NotFound"},         {EACCES, "PermissionDenied"}, {EPERM, "PermissionDenied"},
      {EPIPE, "BrokenPipe"},        {EEXIST, "AlreadyExists"},    {ENOTDIR, "NotADirectory"},
      {EISDIR, "IsADirectory"},     {ENOSPC, "StorageFull"},      {EINTR, "Interrupted"},
      {EINVAL, "InvalidInput"},     {ETIMEDOUT, "TimedOut"},      {ENOMEM, "OutOfMemory"},
      {EMFILE, "TooManyOpenFiles"}, {EBADMSG, "Uncategorized"}};
  // Each errno is mapped to a kind and then named. EBADMSG has no specific kind and falls back to
  // Uncategorized.
  for (const Case& c : cases) {
    EXPECT_EQ(io_error_kind_name(io_error_kind_for_code(c.code)), c.kind) << c.code;
  }
}

TEST(IoErrorTest, RecordForms) {
  // Pins the text of the three IoError forms: an OS code with its kind and system message, a
  // simple kind with a fixed message, and a custom kind with an error string.
  EXPECT_EQ(describe_io_error(IoError::os(EPIPE)),
            "Os { code: 32, kind: BrokenPipe, message: \"Broken pipe\" }");
  EXPECT_EQ(describe_io_error(
                IoError::simple(IoErrorKind::InvalidData, "stream did not contain valid UTF-8")),
            "Error { kind: InvalidData, message: \"stream did not contain valid UTF-8\" }");
  EXPECT_EQ(describe_io_error(IoError::custom(IoErrorKind::Other, "OS Error: 5")),
            "Custom { kind: Other, error: \"OS Error: 5\" }");
}

TEST(IoErrorTest, QuotingEscapes) {
  EXPECT_EQ(quote_debug("a\"b\\c\td\re\nf"), R"("a\"b\\c\td\re\nf")");
  EXPECT_EQ(quote_debug(std::string_view("\0x", 2)), R"("\0x")");
  EXPECT_EQ(quote_debug("\x01\x7f"), R"("\u{1}\u{7f}")");
  EXPECT_EQ(quote_debug("e\xCC\x81"), R"("e\u{301}")");                        // combining acute
  EXPECT_EQ(quote_debug("\xC3\xA9\xE6\x97\xA5"), "\"\xC3\xA9\xE6\x97\xA5\"");  // é日 unchanged
  EXPECT_EQ(quote_debug("a\xC2\xA0"
                        "b"),
            R"("a\u{a0}b")");
}

TEST(FilesTest, CreateDirectoriesIsPrivateAndIdempotent) {
  test_support::TempDir dir;
  std::string deep = dir.sub("a/b/c");
  ASSERT_TRUE(create_directories(deep).ok());
  // The second call takes the EEXIST path and must succeed because the path is already a
  // directory.
  ASSERT_TRUE(create_directories(deep).ok());
  struct stat st {};
  ASSERT_EQ(::stat(dir.sub("a/b").c_str(), &st), 0);
  // Checks an intermediate level made by the recursion, not only the last one.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  test_support::write_file(dir.sub("file"), "x");
  Status blocked = create_directories(dir.sub("file"));
  ASSERT_FALSE(blocked.ok());
  // An existing regular file gives EEXIST, and since it is not a directory the error is reported.
  EXPECT_EQ(blocked.error(), "File exists (os error 17)");
  Status below = create_directories(dir.sub("file/sub"));
  ASSERT_FALSE(below.ok());
  // Under a file, mkdir fails with ENOTDIR rather than ENOENT, so no parent recursion happens.
  EXPECT_EQ(below.error(), "Not a directory (os error 20)");
}

TEST(FilesTest, ListingReportsLinksAsLinks) {
  test_support::TempDir dir;
  test_support::write_file(dir.sub("f.jsonl"), "x");
  ASSERT_TRUE(create_directories(dir.sub("d")).ok());
  ASSERT_EQ(::symlink(dir.sub("d").c_str(), dir.sub("link").c_str()), 0);
  Result<std::vector<DirEntry>> entries = list_directory(dir.path());
  ASSERT_TRUE(entries.ok());
  std::map<std::string, EntryType> types;
  for (const DirEntry& e : *entries) types[e.name] = e.type;
  EXPECT_EQ(types.size(), 3u);
  EXPECT_EQ(types["f.jsonl"], EntryType::kFile);
  EXPECT_EQ(types["d"], EntryType::kDirectory);
  // The link points to a directory but must be listed as a link, whether the type comes from
  // d_type or from the fstatat fallback.
  EXPECT_EQ(types["link"], EntryType::kSymlink);
  // opendir on a regular file fails with ENOTDIR.
  EXPECT_EQ(list_directory(dir.sub("f.jsonl")).error(), "Not a directory (os error 20)");
  EXPECT_EQ(file_info(dir.sub("link"), true)->type, EntryType::kDirectory);
  EXPECT_EQ(file_info(dir.sub("link"), false)->type, EntryType::kSymlink);
}

TEST(FilesTest, FolderWorksByNameAsTheCallsByPathDo) {
  test_support::TempDir dir;
  test_support::write_file(dir.sub("d/f.jsonl"), "hello");
  ASSERT_TRUE(create_directories(dir.sub("d/sub")).ok());
  ASSERT_EQ(::symlink(dir.sub("d/f.jsonl").c_str(), dir.sub("d/link").c_str()), 0);

  Result<Folder> folder = Folder::open(dir.sub("d"));
  ASSERT_TRUE(folder.ok()) << folder.error();
  Result<std::vector<DirEntry>> entries = folder->entries();
  ASSERT_TRUE(entries.ok());
  std::map<std::string, EntryType> types;
  for (const DirEntry& e : *entries) types[e.name] = e.type;
  EXPECT_EQ(types, (std::map<std::string, EntryType>{{"f.jsonl", EntryType::kFile},
                                                     {"link", EntryType::kSymlink},
                                                     {"sub", EntryType::kDirectory}}));
  // The first call read the stream to its end, so the second one returns nothing.
  EXPECT_TRUE(folder->entries()->empty());  // listed once

  for (const char* name : {"f.jsonl", "link"}) {
    for (bool follow : {true, false}) {
      // Covers both a file and a link, each with and without following, so the two ways of
      // resolving a name must agree on every field.
      Result<FileInfo> by_name = folder->entry_info(name, dir.sub("d/") + name, follow);
      Result<FileInfo> by_path = file_info(dir.sub("d/") + name, follow);
      ASSERT_TRUE(by_name.ok() && by_path.ok()) << name;
      EXPECT_EQ(by_name->type, by_path->type) << name << follow;
      EXPECT_EQ(by_name->size, by_path->size) << name << follow;
      EXPECT_EQ(by_name->mtime_seconds, by_path->mtime_seconds) << name << follow;
      EXPECT_EQ(by_name->mtime_nanos, by_path->mtime_nanos) << name << follow;
    }
  }
  EXPECT_EQ(folder->entry_info("gone", dir.sub("d/gone"), true).error(),
            "No such file or directory (os error 2)");

  Result<Folder> sub = folder->open_folder("sub", dir.sub("d/sub"));
  ASSERT_TRUE(sub.ok()) << sub.error();
  EXPECT_TRUE(sub->entries()->empty());
  EXPECT_EQ(folder->open_folder("f.jsonl", dir.sub("d/f.jsonl")).error(),
            "Not a directory (os error 20)");
  EXPECT_EQ(folder->open_folder("gone", dir.sub("d/gone")).error(),
            "No such file or directory (os error 2)");
  EXPECT_EQ(Folder::open(dir.sub("d/gone")).error(), "No such file or directory (os error 2)");

  // A full path the system would refuse for its length fails the same way,
  // although the name alone could be looked up.
  const std::string too_long = dir.sub(std::string(5000, 'x'));
  // The 5000-byte path is longer than PATH_MAX on Linux. Here stat itself rejects it, while the
  // Folder calls reject it in the length check before any lookup.
  EXPECT_EQ(file_info(too_long, true).error(), "File name too long (os error 36)");
  EXPECT_EQ(folder->entry_info("f.jsonl", too_long, true).error(),
            "File name too long (os error 36)");
  EXPECT_EQ(folder->open_folder("sub", too_long).error(), "File name too long (os error 36)");
}

TEST(FilesTest, InputFileReads) {
  test_support::TempDir dir;
  test_support::write_file(dir.sub("f"), "hello world");
  Result<InputFile> file = InputFile::open(dir.sub("f"));
  ASSERT_TRUE(file.ok());
  char buffer[5];
  // Offset 6 skips "hello ", so the next 5 bytes are "world".
  ASSERT_TRUE(file->seek(6).ok());
  ASSERT_TRUE(file->read_exact(buffer, 5).ok());
  EXPECT_EQ(std::string(buffer, 5), "world");
  // At end of file read returns 0, which read_exact reports as a failure.
  EXPECT_EQ(file->read_exact(buffer, 1).error(), "failed to fill whole buffer");
  EXPECT_EQ(InputFile::open(dir.sub("missing")).error(), "No such file or directory (os error 2)");
}

// Connects a blocking TCP socket to `address`:`port` and closes it again;
// 0 when the connection was taken, else the errno of the failure.
int connect_error(const char* address, uint16_t port) {
  // A blocking socket, so connect() returns only once the connection is taken or refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &peer.sin_addr);
  const int result =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)) == 0 ? 0 : errno;
  ::close(fd);
  return result;
}

TEST(SocketsTest, ListeningIsOnTheLoopbackAddressAlone) {
  // Port 0 lets the system pick a free port; the returned port is the one actually bound.
  Result<ListeningSocket> listening = listen_loopback(0);
  ASSERT_TRUE(listening.ok()) << listening.error();
  sockaddr_in bound{};
  socklen_t length = sizeof(bound);
  ASSERT_EQ(::getsockname(listening->handle, reinterpret_cast<sockaddr*>(&bound), &length), 0);
  EXPECT_EQ(ntohl(bound.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_EQ(ntohs(bound.sin_port), listening->port);
  // Succeeds even though nothing calls accept(), because the connection completes into the listen
  // backlog.
  EXPECT_EQ(connect_error("127.0.0.1", listening->port), 0);

  // All of 127.0.0.0/8 is this machine, so 127.0.0.2 reaches a socket bound
  // to every address, but not one bound to 127.0.0.1. A listener of our own
  // there first shows that the address is in use here.
  const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(other, 0);
  sockaddr_in other_address{};
  other_address.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.2", &other_address.sin_addr);
  length = sizeof(other_address);
  const bool other_listens =
      ::bind(other, reinterpret_cast<const sockaddr*>(&other_address), sizeof(other_address)) ==
          0 &&
      ::listen(other, 1) == 0 &&
      ::getsockname(other, reinterpret_cast<sockaddr*>(&other_address), &length) == 0;
  const int other_connect =
      other_listens ? connect_error("127.0.0.2", ntohs(other_address.sin_port)) : -1;
  ::close(other);
  // The listener is closed before skipping, since GTEST_SKIP returns from the test.
  if (other_connect != 0) {
    close_socket(listening->handle);
    GTEST_SKIP() << "127.0.0.2 takes no connections on this machine";
  }
  EXPECT_EQ(connect_error("127.0.0.2", listening->port), ECONNREFUSED);
  close_socket(listening->handle);
}

// Runs `body` in a forked child and gives its exit status (-1: it did not
// exit normally). The child changes its own descriptors and limits only.
template <typename Body>
int in_child(Body body) {
  // The child leaves through _exit with the body's result, so it runs no handlers at exit and
  // never reaches the rest of the test binary.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  // A fork or wait failure, or a child killed by a signal, all give -1. Exit codes are limited to
  // 0–255.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Two opens of /dev/null share the character device number st_rdev, so comparing that identifies
// /dev/null whichever descriptor holds it.
bool is_dev_null(int fd) {
  struct stat got {
  }, null{};
  return ::fstat(fd, &got) == 0 && ::stat("/dev/null", &null) == 0 && S_ISCHR(got.st_mode) &&
         got.st_rdev == null.st_rdev;
}

TEST(ProcessStartTest, MissingStandardStreamsGetDevNull) {
  struct Case {
    const char* name;
    bool closed[3];
  } cases[] = {
      {"stdin", {true, false, false}},
      {"stdout", {false, true, false}},
      {"stdout and stderr", {false, true, true}},
      {"all three", {true, true, true}},
  };
  for (const Case& c : cases) {
    // Exit codes: 1 a stream still closed, 2 a closed one not on /dev/null,
    // 3 an open one replaced, 4 /dev/null in the wrong direction, 5 a new
    // descriptor below 3.
    const int status = in_child([&c] {
      int pipe_fds[2];
      // 9 marks a setup failure, distinct from the codes the checks return.
      if (::pipe(pipe_fds) != 0) return 9;
      // The streams left open are a pipe's ends, so a replacement shows.
      ::dup2(pipe_fds[0], 0);
      ::dup2(pipe_fds[1], 1);
      ::dup2(pipe_fds[1], 2);
      ::close(pipe_fds[0]);
      ::close(pipe_fds[1]);
      // Closing the chosen slots leaves gaps that only ensure_standard_streams can fill.
      for (int fd = 0; fd < 3; ++fd) {
        if (c.closed[fd]) ::close(fd);
      }
      ensure_standard_streams();
      for (int fd = 0; fd < 3; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1) return 1;
        if (c.closed[fd] != is_dev_null(fd)) return c.closed[fd] ? 2 : 3;
      }
      if (c.closed[0]) {
        char byte;
        // /dev/null read-only gives end of input at once, so 0 bytes means stdin got the readable
        // side.
        if (::read(0, &byte, 1) != 0) return 4;
      }
      // Writing to /dev/null succeeds, which shows stdout was opened for writing.
      if (c.closed[1] && ::write(1, "x", 1) != 1) return 4;
      const int next = ::open("/dev/null", O_RDONLY);
      // If all three slots are filled, the next open() must get 3 or above.
      return next >= 3 ? 0 : 5;
    });
    EXPECT_EQ(status, 0) << c.name;
  }
}

TEST(ProcessStartTest, OpenFileLimitRisesToTheHardLimit) {
  // 0: raised and reported; 1 not raised; 2 misreported.
  const int status = in_child([] {
    struct rlimit limit {};
    // The child needs a hard limit of at least 64 so that lowering the soft limit to 32 leaves
    // room to raise it.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < 64) return 9;
    limit.rlim_cur = 32;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 9;
    // The lowered soft limit must be what open_file_limit reports before raising.
    if (open_file_limit() != 32) return 2;
    const uint64_t raised = raise_open_file_limit();
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur != limit.rlim_max) return 1;
    // Uses the same infinity mapping as limit_value, so an unlimited hard limit is compared as
    // UINT64_MAX.
    const uint64_t hard =
        limit.rlim_max == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(limit.rlim_max);
    return raised == hard && open_file_limit() == hard ? 0 : 2;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace common
