// IoError categories, errno mapping and the record form of the error line.
#include "common/platform/io_error.h"

#include <unicode/uchar.h>

#include <cerrno>

#include "common/platform/platform.h"
#include "common/text/text.h"

namespace common {

// The name is read by the kind's position in the enum, so this array must list the names in
// exactly the enum's order, one per kind. Adding or reordering a kind means doing the same here.
std::string_view io_error_kind_name(IoErrorKind kind) {
  static constexpr std::string_view kNames[] = {
      "NotFound",
      "PermissionDenied",
      "ConnectionRefused",
      "ConnectionReset",
      "HostUnreachable",
      "NetworkUnreachable",
      "ConnectionAborted",
      "NotConnected",
      "AddrInUse",
      "AddrNotAvailable",
      "NetworkDown",
      "BrokenPipe",
      "AlreadyExists",
      "WouldBlock",
      "NotADirectory",
      "IsADirectory",
      "DirectoryNotEmpty",
      "ReadOnlyFilesystem",
      "FilesystemLoop",
      "StaleNetworkFileHandle",
      "InvalidInput",
      "InvalidData",
      "TimedOut",
      "WriteZero",
      "StorageFull",
      "NotSeekable",
      "QuotaExceeded",
      "FileTooLarge",
      "ResourceBusy",
      "ExecutableFileBusy",
      "Deadlock",
      "CrossesDevices",
      "TooManyLinks",
      "InvalidFilename",
      "ArgumentListTooLong",
      "Interrupted",
      "Unsupported",
      "UnexpectedEof",
      "OutOfMemory",
      "InProgress",
      "TooManyOpenFiles",
      "Other",
      "Uncategorized",
  };
  return kNames[static_cast<int>(kind)];
}

// Several codes share a kind (EACCES and EPERM, EMFILE and ENFILE), and any unlisted code falls to
// Uncategorized. InvalidData, WriteZero, UnexpectedEof and Other never come out of this mapping;
// they reach an IoError only through simple or custom.
IoErrorKind io_error_kind_for_code(int code) {
  using K = IoErrorKind;
  switch (code) {
    case ENOENT:
      return K::NotFound;
    case EACCES:
    case EPERM:
      return K::PermissionDenied;
    case ECONNREFUSED:
      return K::ConnectionRefused;
    case ECONNRESET:
      return K::ConnectionReset;
    case EHOSTUNREACH:
      return K::HostUnreachable;
    case ENETUNREACH:
      return K::NetworkUnreachable;
    case ECONNABORTED:
      return K::ConnectionAborted;
    case ENOTCONN:
      return K::NotConnected;
    case EADDRINUSE:
      return K::AddrInUse;
    case EADDRNOTAVAIL:
      return K::AddrNotAvailable;
    case ENETDOWN:
      return K::NetworkDown;
    case EPIPE:
      return K::BrokenPipe;
    case EEXIST:
      return K::AlreadyExists;
    case EAGAIN:
      return K::WouldBlock;
    case ENOTDIR:
      return K::NotADirectory;
    case EISDIR:
      return K::IsADirectory;
    case ENOTEMPTY:
      return K::DirectoryNotEmpty;
    case EROFS:
      return K::ReadOnlyFilesystem;
    case ELOOP:
      return K::FilesystemLoop;
    case ESTALE:
      return K::StaleNetworkFileHandle;
    case EINVAL:
      return K::InvalidInput;
    case ETIMEDOUT:
      return K::TimedOut;
    case ENOSPC:
      return K::StorageFull;
    case ESPIPE:
      return K::NotSeekable;
    case EDQUOT:
      return K::QuotaExceeded;
    case EFBIG:
      return K::FileTooLarge;
    case EBUSY:
      return K::ResourceBusy;
    case ETXTBSY:
      return K::ExecutableFileBusy;
    case EDEADLK:
      return K::Deadlock;
    case EXDEV:
      return K::CrossesDevices;
    case EMLINK:
      return K::TooManyLinks;
    case ENAMETOOLONG:
      return K::InvalidFilename;
    case E2BIG:
      return K::ArgumentListTooLong;
    case EINTR:
      return K::Interrupted;
    case ENOSYS:
      return K::Unsupported;
    case ENOMEM:
      return K::OutOfMemory;
    case EINPROGRESS:
      return K::InProgress;
    case EMFILE:
    case ENFILE:
      return K::TooManyOpenFiles;
    default:
      return K::Uncategorized;
  }
}

// An os error stores only the code. kind_ keeps its default and is ignored, since kind() maps the
// code on each call. The message text is fetched from the system only when the error is described.
IoError IoError::os(int code) {
  IoError error;
  error.form_ = Form::kOs;
  error.code_ = code;
  return error;
}

// simple and custom store the same fields; form_ alone decides whether describe_io_error writes an
// Error record with message or a Custom record with error.
IoError IoError::simple(IoErrorKind kind, std::string message) {
  IoError error;
  error.form_ = Form::kSimple;
  error.kind_ = kind;
  error.message_ = std::move(message);
  return error;
}

IoError IoError::custom(IoErrorKind kind, std::string text) {
  IoError error;
  error.form_ = Form::kCustom;
  error.kind_ = kind;
  error.message_ = std::move(text);
  return error;
}

IoErrorKind IoError::kind() const {
  return form_ == Form::kOs ? io_error_kind_for_code(code_) : kind_;
}

namespace {

bool needs_unicode_escape(char32_t c) {
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND)) return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    case U_SPACE_SEPARATOR:
      return c != U' ';
    default:
      return false;
  }
}

}  // namespace

// Walks the text one code point at a time. decode_utf8 advances pos, and each continue inside the
// switch moves the outer loop on to the next code point. Characters that need no escape are copied
// as their original bytes from start to pos, not re-encoded.
std::string quote_debug(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    char32_t c = decode_utf8(text, pos);
    switch (c) {
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case 0:
        out += "\\0";
        continue;
      default:
        break;
    }
    if (!needs_unicode_escape(c)) {
      out.append(text, start, pos - start);
      continue;
    }
    std::string hex;
    for (char32_t v = c; v != 0 || hex.empty(); v >>= 4)
      hex.insert(hex.begin(), kLowerHexDigits[v & 0xF]);
    out += "\\u{" + hex + "}";
  }
  out += "\"";
  return out;
}

// The kind comes from kind(), so an Os record names the category of its errno. Its message is the
// system's text for that code, looked up at this point and quoted like the other forms.
std::string describe_io_error(const IoError& error) {
  std::string kind(io_error_kind_name(error.kind()));
  switch (error.form()) {
    case IoError::Form::kOs:
      return "Os { code: " + std::to_string(error.code()) + ", kind: " + kind +
             ", message: " + quote_debug(os_error_message(error.code())) + " }";
    case IoError::Form::kSimple:
      return "Error { kind: " + kind + ", message: " + quote_debug(error.message()) + " }";
    case IoError::Form::kCustom:
      return "Custom { kind: " + kind + ", error: " + quote_debug(error.message()) + " }";
  }
  return {};
}

}  // namespace common
