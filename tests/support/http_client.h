// A minimal HTTP/1.1 client for tests over a loopback socket: the request
// target, method, headers and body go out exactly as given, and a connection
// can be kept alive across requests.
#ifndef TESTS_SUPPORT_HTTP_CLIENT_H_
#define TESTS_SUPPORT_HTTP_CLIENT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  int status = 0;       // 0: no answer (connection closed or timed out)
  HttpHeaders headers;  // in the order received, names as sent
  std::string body;

  // How many headers are named `name` (case-insensitive), and the first one's
  // value.
  int count(std::string_view name) const;
  std::optional<std::string> header(std::string_view name) const;
};

// One TCP connection to 127.0.0.1:`port`. Move-only; closes itself.
class HttpConnection {
 public:
  explicit HttpConnection(uint16_t port);
  HttpConnection(HttpConnection&& other) noexcept;
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;
  ~HttpConnection();

  bool connected() const { return fd_ >= 0; }

  // Writes `bytes` as they are; false when the connection is gone.
  bool send_raw(std::string_view bytes);

  // Reads one answer: status line, headers, then a Content-Length or chunked
  // body (none when `head_request`). status 0 when the connection ends first
  // or nothing complete comes within `timeout_ms`.
  HttpReply read_reply(bool head_request = false, int timeout_ms = 20000);

  // Sends one request and reads its answer. Adds Host and, when `body` is
  // not empty or the method is POST, Content-Length; the connection stays
  // open unless `extra` asks otherwise.
  HttpReply request(std::string_view method, std::string_view target, std::string_view body = "",
                    const HttpHeaders& extra = {});

  // Waits up to `timeout_ms` (0: just looks) for the server to close the
  // connection, dropping whatever it sends first. True when it closed (or
  // reset) it.
  bool closed_by_peer(int timeout_ms);

  // Closes our end at once.
  void close();

 private:
  int fd_ = -1;
  std::string buffer_;
};

// A request on a fresh connection that is closed afterwards.
HttpReply http_request(uint16_t port, std::string_view method, std::string_view target,
                       std::string_view body = "", const HttpHeaders& extra = {});

// The port of a "http://127.0.0.1:PORT..." address; 0 when there is none.
uint16_t port_of(std::string_view url);

}  // namespace test_support

#endif  // TESTS_SUPPORT_HTTP_CLIENT_H_
