// The test HTTP client: blocking sockets with poll() for time limits, and
// just enough response parsing for the reader's answers.
#include "tests/support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace test_support {
namespace {

// The size check comes first, so strncasecmp compares exactly a.size() bytes and a prefix never
// matches: "Content-Length" matches "content-length" but not "Content".
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// Counts every header named `name`, whatever its case, so a test can check that a header was sent
// exactly once.
int HttpReply::count(std::string_view name) const {
  int n = 0;
  for (const auto& [key, value] : headers) n += equals_ignoring_case(key, name) ? 1 : 0;
  return n;
}

std::optional<std::string> HttpReply::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equals_ignoring_case(key, name)) return value;
  }
  return std::nullopt;
}

// On a socket or connect failure fd_ ends at -1, so connected() is false, send_raw returns false
// and request() gives a reply with status 0.
HttpConnection::HttpConnection(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) close();
}

// The moved-from object gets -1, so its destructor does not close the descriptor this object now
// owns.
HttpConnection::HttpConnection(HttpConnection&& other) noexcept
    : fd_(other.fd_), buffer_(std::move(other.buffer_)) {
  other.fd_ = -1;
}

HttpConnection::~HttpConnection() { close(); }

void HttpConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Drains incoming data until the peer's end of stream, polling with whatever time is left. With a
// timeout of 0, a peer that has sent bytes and then closed still gives true: the first recv takes
// the bytes, and the next poll sees the end at once.
bool HttpConnection::closed_by_peer(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (fd_ >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;  // end of stream, or reset
  }
  return true;
}

// Loops because send may write only part of the bytes. MSG_NOSIGNAL makes a write to a closed peer
// return an error instead of raising SIGPIPE in the test process.
bool HttpConnection::send_raw(std::string_view bytes) {
  while (!bytes.empty()) {
    if (fd_ < 0) return false;
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The deadline covers the whole reply, not each read. Bytes read past this reply stay in buffer_
// for the next read_reply on a kept-alive connection.
HttpReply HttpConnection::read_reply(bool head_request, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Reads more bytes into buffer_; false at end of connection or time-out.
  auto fill = [&]() {
    if (fd_ < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready <= 0) return false;
    char chunk[16384];
    const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  auto take_line = [&](std::string& line) {
    for (;;) {
      const std::size_t end = buffer_.find("\r\n");
      if (end != std::string::npos) {
        line = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return true;
      }
      if (!fill()) return false;
    }
  };
  auto take_bytes = [&](std::size_t size, std::string& out) {
    while (buffer_.size() < size) {
      if (!fill()) return false;
    }
    // Appends rather than assigns, so the chunks of a chunked body add up in reply.body.
    out.append(buffer_, 0, size);
    buffer_.erase(0, size);
    return true;
  };

  HttpReply reply;
  std::string line;
  // A status line such as "HTTP/1.1 200 OK" has its code at offset 9, so atoi reads 200. A line
  // shorter than 12 characters, or one not starting "HTTP/", gives status 0.
  if (!take_line(line) || line.size() < 12 || line.compare(0, 5, "HTTP/") != 0) return {};
  const int status = std::atoi(line.c_str() + 9);
  for (;;) {
    if (!take_line(line)) return {};
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) return {};
    std::size_t start = colon + 1;
    while (start < line.size() && line[start] == ' ') ++start;
    reply.headers.emplace_back(line.substr(0, colon), line.substr(start));
  }
  // HEAD replies, 204, 304 and every 1xx status carry no body. For example, 101 / 100 == 1.
  const bool no_body = head_request || status == 204 || status == 304 || status / 100 == 1;
  if (!no_body) {
    const std::optional<std::string> encoding = reply.header("Transfer-Encoding");
    const std::optional<std::string> length = reply.header("Content-Length");
    if (encoding && equals_ignoring_case(*encoding, "chunked")) {
      for (;;) {
        if (!take_line(line)) return {};
        // The chunk size is hexadecimal ("1a" is 26), and strtoul stops at any ";extension". A
        // size of 0 ends the body; trailer lines are then skipped up to the empty line.
        const std::size_t size = std::strtoul(line.c_str(), nullptr, 16);
        if (size == 0) {
          do {
            if (!take_line(line)) return {};
          } while (!line.empty());
          break;
        }
        std::string crlf;
        // Each chunk's data is followed by a CRLF, which is read and dropped.
        if (!take_bytes(size, reply.body) || !take_bytes(2, crlf)) return {};
      }
    } else if (length) {
      if (!take_bytes(std::strtoul(length->c_str(), nullptr, 10), reply.body)) return {};
    } else {
      // Without a length or chunking, the body is everything that arrives until the peer closes or
      // the deadline passes.
      while (fill()) {
      }
      reply.body = std::move(buffer_);
      buffer_.clear();
    }
  }
  // The status is set only here, so every early return above reports 0.
  reply.status = status;
  return reply;
}

HttpReply HttpConnection::request(std::string_view method, std::string_view target,
                                  std::string_view body, const HttpHeaders& extra) {
  std::string raw;
  raw.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  // A POST always carries Content-Length, "0" when the body is empty.
  if (!body.empty() || method == "POST") {
    raw.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  for (const auto& [name, value] : extra)
    raw.append(name).append(": ").append(value).append("\r\n");
  raw.append("\r\n").append(body);
  if (!send_raw(raw)) return {};
  return read_reply(method == "HEAD");
}

HttpReply http_request(uint16_t port, std::string_view method, std::string_view target,
                       std::string_view body, const HttpHeaders& extra) {
  HttpConnection connection(port);
  HttpHeaders headers = extra;
  // Appended after `extra`, so the server closes the connection after its answer.
  headers.emplace_back("Connection", "close");
  return connection.request(method, target, body, headers);
}

uint16_t port_of(std::string_view url) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (url.substr(0, kPrefix.size()) != kPrefix) return 0;
  return static_cast<uint16_t>(
      std::strtoul(std::string(url.substr(kPrefix.size())).c_str(), nullptr, 10));
}

}  // namespace test_support
