// IoError: how a failure of the standard streams or the start-up is described
// on the one error line a program writes before it ends with status 1.
#ifndef COMMON_PLATFORM_IO_ERROR_H_
#define COMMON_PLATFORM_IO_ERROR_H_

#include <string>
#include <string_view>

namespace common {

enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  HostUnreachable,
  NetworkUnreachable,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  FilesystemLoop,
  StaleNetworkFileHandle,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  StorageFull,
  NotSeekable,
  QuotaExceeded,
  FileTooLarge,
  ResourceBusy,
  ExecutableFileBusy,
  Deadlock,
  CrossesDevices,
  TooManyLinks,
  InvalidFilename,
  ArgumentListTooLong,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  InProgress,
  TooManyOpenFiles,
  Other,
  Uncategorized,
};

// The kind's name as written in error lines ("NotFound", ...).
std::string_view io_error_kind_name(IoErrorKind kind);

// The category of errno `code`; Uncategorized for codes without one.
IoErrorKind io_error_kind_for_code(int code);

// One of three forms: a system error (an errno code), a fixed message, or a
// text made at run time; the last two carry a category.
class IoError {
 public:
  enum class Form { kOs, kSimple, kCustom };

  IoError() = default;
  static IoError os(int code);
  static IoError simple(IoErrorKind kind, std::string message);
  static IoError custom(IoErrorKind kind, std::string text);

  Form form() const { return form_; }
  int code() const { return code_; }
  IoErrorKind kind() const;
  const std::string& message() const { return message_; }

 private:
  Form form_ = Form::kSimple;
  int code_ = 0;
  IoErrorKind kind_ = IoErrorKind::Other;
  std::string message_;
};

// The record form of `error` for the error line:
//   Os { code: 2, kind: NotFound, message: "No such file or directory" }
//   Error { kind: InvalidData, message: "stream did not contain valid UTF-8" }
//   Custom { kind: Other, error: "..." }
std::string describe_io_error(const IoError& error);

// `text` in double quotes with \\ \" \t \r \n \0 escaped and every other
// control, combining or unprintable character as \u{hex}.
std::string quote_debug(std::string_view text);

}  // namespace common

#endif  // COMMON_PLATFORM_IO_ERROR_H_
