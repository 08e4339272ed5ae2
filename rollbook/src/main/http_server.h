// A small HTTP/1.1 server on the IPv4 loopback address, wrapping GNU
// libmicrohttpd so that nothing else sees its C interface.
//
// The library reads every connection on one polling thread of its own and
// frames answers (Date, Content-Length, keep-alive) itself; it answers
// malformed requests on its own, and every answer built here carries
// "Server: rollbook".
// Complete requests are queued and handed out one at a time through
// next_request(), so one consumer answers them strictly in turn while every
// connection, kept alive or not, keeps being read. A connection waiting for
// its answer is set aside without a thread. Connections past the cap are not
// taken, and each connection must deliver every request whole within a
// deadline, however it dribbles its bytes: so neither idle nor slow clients,
// however many, hold the slots for long, and a flood costs neither threads
// nor the descriptors that the rest of the program needs.
#ifndef ROLLBOOK_MAIN_HTTP_SERVER_H_
#define ROLLBOOK_MAIN_HTTP_SERVER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace rollbook {

// One request as the client sent it.
struct HttpRequest {
  std::string method;  // as sent: "GET", "POST", "HEAD", or any other token
  std::string target;  // the raw request target, query included, undecoded
  std::string body;    // the body, when it fits the server's body limit
  // Set when the body could not be read whole (it is over the limit); `body`
  // is then empty.
  std::optional<std::string> body_error;
};

// One response header. Both texts must outlive the response (they are
// constants of the program).
struct HttpHeader {
  std::string_view name;
  std::string_view value;
};

struct HttpResponse {
  unsigned status = 200;
  std::vector<HttpHeader> headers;
  std::string body;
  // Closes the connection after this answer ("Connection: close") instead
  // of keeping it for the client's next request.
  bool close_connection = false;
};

// A request handed out by next_request(), waiting for its answer. Answer it
// with respond(); dropping it unanswered closes the client's connection.
// Move-only.
class HttpExchange {
 public:
  struct Shared;

  HttpExchange(HttpExchange&&) noexcept;
  HttpExchange& operator=(HttpExchange&&) noexcept;
  HttpExchange(const HttpExchange&) = delete;
  HttpExchange& operator=(const HttpExchange&) = delete;
  ~HttpExchange();

  const HttpRequest& request() const;
  // Sends `response`. Later calls do nothing. A client that has gone away
  // makes the send fail silently.
  void respond(HttpResponse response);

 private:
  friend class HttpServer;
  explicit HttpExchange(std::shared_ptr<Shared> shared);
  // Hands `response` (nullopt: close the connection) to the waiting
  // connection and wakes it, once.
  void finish(std::optional<HttpResponse> response);
  std::shared_ptr<Shared> shared_;
};

// How long a connection may take over its requests, and how many the server
// holds at once.
struct HttpServerLimits {
  // From the moment a connection is taken until its first request (head and
  // body) has arrived whole; a connection still short of it then is closed,
  // whatever it has sent. Browsers send a request at once on the connection
  // they open, so this is short: a connection that sends nothing frees its
  // slot soon, and a flood of them re-opened at once cannot keep a fresh
  // client waiting in the listen queue for long.
  std::chrono::milliseconds first_request_deadline{1000};
  // From the end of an answer until the next request on the kept-alive
  // connection has arrived whole; closed otherwise.
  std::chrono::milliseconds next_request_deadline{5000};
  // Seconds without a byte sent or received before the library closes a
  // connection: bounds sending an answer to a client that stops reading.
  // Waiting for the consumer's answer does not count.
  unsigned idle_timeout_seconds = 5;
  // Connections held at once; 0: connection_cap() of the open-file limit at
  // bind time. Further clients wait in the listen queue until one closes.
  unsigned max_connections = 0;
};

class HttpServer {
 public:
  // The request-target bound that matters: 256 KiB per connection holds a
  // request line of well over 30 KB, a 10000-byte query percent-encoded. The
  // library reserves it lazily, so an idle connection costs little of it.
  static constexpr std::size_t kConnectionMemory = 256 * 1024;
  // Descriptors left to everything but connections: the index database with
  // its log and shared memory, Codex's files, the standard streams and the
  // server's own polling handles.
  static constexpr uint64_t kReservedFiles = 256;
  static constexpr unsigned kMaxConnections = 4096;

  // The connection cap for a process allowed `file_limit` open descriptors
  // (0: unknown): half of what the reserve leaves, at least 8 and at most
  // kMaxConnections.
  static unsigned connection_cap(uint64_t file_limit);

  // Listens on 127.0.0.1 at `port` (0: the system picks one). Bodies longer
  // than `body_limit` bytes are not kept: the request comes with
  // `body_error` set to `body_limit_text` instead. Fails with the system's
  // socket text ("message (os error N)") when the socket cannot be bound.
  static common::Result<std::unique_ptr<HttpServer>> bind_loopback(
      uint16_t port, std::size_t body_limit, std::string body_limit_text,
      const HttpServerLimits& limits = {});

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  // Stops the server (see stop()).
  ~HttpServer();

  // The port the server listens on.
  uint16_t port() const;

  // Blocks until the next complete request. nullopt once the server has
  // stopped: that is the one error it hands over. Safe from one thread at a
  // time.
  std::optional<HttpExchange> next_request();

  // Closes the listening socket and every connection and wakes next_request.
  // Requests still waiting, handed out or not, are dropped unanswered;
  // answering an exchange afterwards does nothing. Later calls do nothing.
  void stop();

  struct Impl;

 private:
  explicit HttpServer(std::shared_ptr<Impl> impl);
  // Shared with the exchanges handed out, which may outlive the server.
  std::shared_ptr<Impl> impl_;
};

}  // namespace rollbook

#endif  // ROLLBOOK_MAIN_HTTP_SERVER_H_
