// The loopback HTTP server on GNU libmicrohttpd. The library polls every
// connection on one internal thread. A complete request is queued for the
// single consumer of next_request() and its connection suspended, which takes
// it out of the polling (and out of the idle timeout) without holding a
// thread; the answer resumes it, and the library, calling the handler again,
// sends the answer. So answers keep their order per connection, requests are
// answered one at a time, and an idle kept-alive connection never holds up
// another one.
//
// The library's own timeout starts again with every byte, so a client that
// dribbles a byte a second would keep its connection for days. The request
// deadlines are therefore kept here: every connection is listed with its
// socket from the moment it is taken, and a thread of the server's own shuts
// the socket down once its deadline passes. The library then sees the end of
// the connection and closes it on its own thread; the socket is never closed
// under it.
#include "rollbook/src/main/http_server.h"

#include <microhttpd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/platform/platform.h"

namespace rollbook {

using Clock = std::chrono::steady_clock;

struct HttpExchange::Shared {
  std::shared_ptr<HttpServer::Impl> server;
  HttpRequest request;
  // Suspended while the request waits for its answer, until `done`. Touched
  // only under the server's mutex, and never once `done`.
  MHD_Connection* connection = nullptr;
  std::optional<HttpResponse> response;
  bool done = false;
};

namespace {

// What the server keeps per TCP connection, from the moment the library
// takes it until it closes it.
struct ConnectionState {
  // The connection's socket; none if the library did not tell it, and then
  // only the library's own timeout applies. Valid while the state is listed:
  // the library reports the close (which unlists it) before it closes the
  // socket.
  std::optional<common::SocketHandle> socket;
  // When the request being read must have arrived whole; none while a
  // request waits for its answer or is being answered. Under the
  // connections mutex.
  std::optional<Clock::time_point> deadline;
  // The raw target of the request being read, taken before the library
  // decodes or splits it. Only the library's thread touches it.
  std::string raw_target;
};

}  // namespace

struct HttpServer::Impl {
  MHD_Daemon* daemon = nullptr;
  uint16_t port = 0;
  std::size_t body_limit = 0;
  std::string body_limit_text;
  HttpServerLimits limits;

  std::mutex mutex;
  std::condition_variable queued;  // a request was queued, or stopping
  std::deque<std::shared_ptr<HttpExchange::Shared>> queue;
  // Every exchange whose connection is suspended: queued or handed out, and
  // not yet answered. Each must be resumed before the daemon stops. The set
  // holds them itself, so an exchange that is answered but left here is
  // only kept alive a little longer, never used after it is gone.
  std::unordered_set<std::shared_ptr<HttpExchange::Shared>> waiting;
  bool stopping = false;
  std::weak_ptr<Impl> self;

  // Every open connection, held here; the library keeps a borrowed pointer
  // to its state as the connection's socket context.
  std::mutex connections_mutex;
  std::condition_variable deadline_moved;  // an earlier deadline, or stopping
  std::unordered_map<MHD_Connection*, std::unique_ptr<ConnectionState>> connections;
  // When the deadline thread wakes next (max: only when told).
  Clock::time_point next_wake = Clock::time_point::max();
  bool reaper_stopping = false;
  std::thread reaper;

  // Sets the deadline of `state` to `delay` from now. Under
  // connections_mutex.
  void arm(ConnectionState& state, std::chrono::milliseconds delay) {
    if (!state.socket) return;
    state.deadline = Clock::now() + delay;
    if (*state.deadline < next_wake) deadline_moved.notify_one();
  }

  // The deadline thread: shuts down every connection whose deadline has
  // passed, then sleeps until the earliest one left.
  void reap_late_connections();
};

namespace {

// Deadlines are checked at most this often, so that a flood of connections,
// each with a deadline of its own, does not wake the thread for every one.
constexpr std::chrono::milliseconds kDeadlineSlack{50};

constexpr const char* kServerName = "rollbook";

// What the server keeps per request while its body arrives and while it
// waits for its answer.
struct RequestState {
  HttpRequest request;
  bool over_limit = false;
  // Set once the request is queued; its connection is suspended until the
  // exchange is done.
  std::shared_ptr<HttpExchange::Shared> exchange;
};

// The library must never write to standard error: a request target carries
// the access token.
void discard_log(void*, const char*, va_list) {}

ConnectionState* connection_state(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  if (info == nullptr) return nullptr;
  return static_cast<ConnectionState*>(info->socket_context);
}

void on_connection(void* cls, MHD_Connection* connection, void** socket_context,
                   MHD_ConnectionNotificationCode code) {
  HttpServer::Impl& server = *static_cast<HttpServer::Impl*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    auto state = std::make_unique<ConnectionState>();
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info != nullptr) state->socket = info->connect_fd;
    *socket_context = state.get();
    std::lock_guard<std::mutex> lock(server.connections_mutex);
    server.arm(*state, server.limits.first_request_deadline);
    server.connections[connection] = std::move(state);
  } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    std::lock_guard<std::mutex> lock(server.connections_mutex);
    server.connections.erase(connection);
    *socket_context = nullptr;
  }
}

void* on_request_target(void*, const char* uri, MHD_Connection* connection) {
  if (ConnectionState* state = connection_state(connection)) state->raw_target = uri;
  // No per-request state yet: it is made on the first handler call, which
  // the completion callback is sure to follow.
  return nullptr;
}

// A request is over (answered, or abandoned): the next one on a kept-alive
// connection must arrive within its own deadline.
void on_request_completed(void* cls, MHD_Connection* connection, void** request_context,
                          MHD_RequestTerminationCode) {
  delete static_cast<RequestState*>(*request_context);
  *request_context = nullptr;
  HttpServer::Impl& server = *static_cast<HttpServer::Impl*>(cls);
  if (ConnectionState* state = connection_state(connection)) {
    std::lock_guard<std::mutex> lock(server.connections_mutex);
    server.arm(*state, server.limits.next_request_deadline);
  }
}

// True when the announced body length is over `limit` (or unreadable as a
// number, which the library would already have refused).
bool announced_length_over(MHD_Connection* connection, std::size_t limit) {
  const char* length =
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
  if (length == nullptr) return false;
  uint64_t value = 0;
  for (const char* p = length; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    if (value > (UINT64_MAX - 9) / 10) return true;
    value = value * 10 + static_cast<uint64_t>(*p - '0');
  }
  return value > limit;
}

// Queues the finished request for the consumer and suspends its connection
// until the answer comes (see HttpExchange::finish).
MHD_Result queue_request(HttpServer::Impl& server, MHD_Connection* connection,
                         RequestState& state) {
  auto shared = std::make_shared<HttpExchange::Shared>();
  shared->server = server.self.lock();
  shared->request = std::move(state.request);
  shared->connection = connection;

  // The request is whole: waiting for the consumer is no lateness.
  if (ConnectionState* connection_state_now = connection_state(connection)) {
    std::lock_guard<std::mutex> lock(server.connections_mutex);
    connection_state_now->deadline.reset();
  }

  std::lock_guard<std::mutex> lock(server.mutex);
  if (server.stopping) return MHD_NO;
  state.exchange = shared;
  // Suspended before the consumer can see it, so that no answer can try to
  // resume a connection that is not suspended yet.
  MHD_suspend_connection(connection);
  server.waiting.insert(shared);
  server.queue.push_back(std::move(shared));
  server.queued.notify_one();
  return MHD_YES;
}

// Sends the answer of a resumed connection; no answer closes it.
MHD_Result send_answer(HttpServer::Impl& server, MHD_Connection* connection, RequestState& state) {
  std::optional<HttpResponse> response;
  {
    std::lock_guard<std::mutex> lock(server.mutex);
    if (!state.exchange->done) return MHD_NO;  // not expected: resumed only when done
    response = std::move(state.exchange->response);
    state.exchange->response.reset();
  }
  if (!response) return MHD_NO;

  MHD_Response* reply = MHD_create_response_from_buffer(
      response->body.size(), response->body.data(), MHD_RESPMEM_MUST_COPY);
  if (reply == nullptr) return MHD_NO;
  for (const HttpHeader& header : response->headers) {
    const std::string name(header.name);
    const std::string value(header.value);
    if (MHD_add_response_header(reply, name.c_str(), value.c_str()) != MHD_YES) {
      MHD_destroy_response(reply);
      return MHD_NO;
    }
  }
  if (MHD_add_response_header(reply, MHD_HTTP_HEADER_SERVER, kServerName) != MHD_YES ||
      (response->close_connection &&
       MHD_add_response_header(reply, MHD_HTTP_HEADER_CONNECTION, "close") != MHD_YES)) {
    MHD_destroy_response(reply);
    return MHD_NO;
  }
  const MHD_Result queued = MHD_queue_response(connection, response->status, reply);
  MHD_destroy_response(reply);
  return queued;
}

MHD_Result on_request(void* cls, MHD_Connection* connection, const char*, const char* method,
                      const char*, const char* upload_data, size_t* upload_data_size,
                      void** request_context) {
  HttpServer::Impl& server = *static_cast<HttpServer::Impl*>(cls);
  auto* state = static_cast<RequestState*>(*request_context);
  // Called again once the answer has resumed the connection.
  if (state != nullptr && state->exchange) return send_answer(server, connection, *state);
  if (state == nullptr) {
    state = new RequestState();
    *request_context = state;
    state->request.method = method;
    if (ConnectionState* connection_state_now = connection_state(connection)) {
      state->request.target = connection_state_now->raw_target;
    }
    // A body announced over the limit is never read: the request is
    // answered now, and the library closes the connection after it.
    if (announced_length_over(connection, server.body_limit)) {
      state->request.body_error = server.body_limit_text;
      return queue_request(server, connection, *state);
    }
    return MHD_YES;
  }
  if (*upload_data_size != 0) {
    // A chunked body has no announced length: what goes over the limit is
    // read and dropped, so it is never held.
    if (!state->over_limit) {
      if (state->request.body.size() + *upload_data_size > server.body_limit) {
        state->over_limit = true;
        std::string().swap(state->request.body);
        state->request.body_error = server.body_limit_text;
      } else {
        state->request.body.append(upload_data, *upload_data_size);
      }
    }
    *upload_data_size = 0;
    return MHD_YES;
  }
  return queue_request(server, connection, *state);
}

}  // namespace

HttpExchange::HttpExchange(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
HttpExchange::HttpExchange(HttpExchange&&) noexcept = default;

HttpExchange& HttpExchange::operator=(HttpExchange&& other) noexcept {
  if (this != &other) {
    finish(std::nullopt);
    shared_ = std::move(other.shared_);
  }
  return *this;
}

HttpExchange::~HttpExchange() { finish(std::nullopt); }

const HttpRequest& HttpExchange::request() const { return shared_->request; }

void HttpExchange::respond(HttpResponse response) { finish(std::move(response)); }

void HttpExchange::finish(std::optional<HttpResponse> response) {
  if (!shared_) return;
  HttpServer::Impl& server = *shared_->server;
  {
    std::lock_guard<std::mutex> lock(server.mutex);
    // Once stopping, stop() has resumed the connection itself, and the
    // daemon may be gone.
    if (!shared_->done && !server.stopping) {
      shared_->response = std::move(response);
      shared_->done = true;
      server.waiting.erase(shared_);
      MHD_resume_connection(shared_->connection);
    }
  }
  shared_.reset();
}

HttpServer::HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { stop(); }

uint16_t HttpServer::port() const { return impl_->port; }

unsigned HttpServer::connection_cap(uint64_t file_limit) {
  if (file_limit == 0) file_limit = 1024;  // unknown: the common default
  const uint64_t left = file_limit > kReservedFiles ? (file_limit - kReservedFiles) / 2 : 0;
  if (left < 8) return 8;
  return left > kMaxConnections ? kMaxConnections : static_cast<unsigned>(left);
}

common::Result<std::unique_ptr<HttpServer>> HttpServer::bind_loopback(
    uint16_t port, std::size_t body_limit, std::string body_limit_text,
    const HttpServerLimits& limits) {
  // The socket is made here rather than by the library so that a failure to
  // bind reports the system's own error. The polling thread never blocks on
  // it.
  COMMON_ASSIGN_OR_RETURN(const common::ListeningSocket listening, common::listen_loopback(port));
  auto impl = std::make_shared<Impl>();
  impl->self = impl;
  impl->port = listening.port;
  impl->body_limit = body_limit;
  impl->body_limit_text = std::move(body_limit_text);
  impl->limits = limits;
  const unsigned max_connections = limits.max_connections != 0
                                       ? limits.max_connections
                                       : connection_cap(common::open_file_limit());
  errno = 0;
  // One internal polling thread (epoll where there is one) for every
  // connection; suspending needs the library's wake-up channel, which the
  // flag brings.
  impl->daemon = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr,
      nullptr, &on_request, impl.get(), MHD_OPTION_EXTERNAL_LOGGER, &discard_log, nullptr,
      MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(listening.handle),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(kConnectionMemory),
      MHD_OPTION_CONNECTION_TIMEOUT, limits.idle_timeout_seconds, MHD_OPTION_CONNECTION_LIMIT,
      max_connections, MHD_OPTION_NOTIFY_CONNECTION, &on_connection, impl.get(),
      MHD_OPTION_URI_LOG_CALLBACK, &on_request_target, nullptr, MHD_OPTION_NOTIFY_COMPLETED,
      &on_request_completed, impl.get(), MHD_OPTION_END);
  if (impl->daemon == nullptr) {
    // The library may already have closed the socket it was given, so it is
    // not closed again here; the program ends on this failure anyway.
    const int code = errno;
    return common::fail(code != 0 ? common::os_error_text(code)
                                  : std::string("The HTTP server could not be started"));
  }
  impl->reaper = std::thread([raw = impl.get()] { raw->reap_late_connections(); });
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

std::optional<HttpExchange> HttpServer::next_request() {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  impl_->queued.wait(lock, [&] { return !impl_->queue.empty() || impl_->stopping; });
  if (impl_->stopping) return std::nullopt;
  std::shared_ptr<HttpExchange::Shared> shared = std::move(impl_->queue.front());
  impl_->queue.pop_front();
  return HttpExchange(std::move(shared));
}

void HttpServer::Impl::reap_late_connections() {
  std::unique_lock<std::mutex> lock(connections_mutex);
  while (!reaper_stopping) {
    const Clock::time_point now = Clock::now();
    Clock::time_point earliest = Clock::time_point::max();
    for (auto& [connection, state] : connections) {
      if (!state->deadline) continue;
      if (*state->deadline <= now) {
        // Listed, so the socket is still this connection's own.
        common::shut_down_socket(*state->socket);
        state->deadline.reset();
      } else if (*state->deadline < earliest) {
        earliest = *state->deadline;
      }
    }
    if (earliest == Clock::time_point::max()) {
      next_wake = earliest;
      deadline_moved.wait(lock);
    } else {
      next_wake = std::max(earliest, now + kDeadlineSlack);
      deadline_moved.wait_until(lock, next_wake);
    }
  }
}

void HttpServer::stop() {
  {
    std::lock_guard<std::mutex> lock(impl_->connections_mutex);
    impl_->reaper_stopping = true;
  }
  impl_->deadline_moved.notify_all();
  if (impl_->reaper.joinable()) impl_->reaper.join();

  MHD_Daemon* daemon = nullptr;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stopping = true;
    // The library must not stop with suspended connections: each waiting
    // one is resumed without an answer, which closes it.
    for (const std::shared_ptr<HttpExchange::Shared>& waiting : impl_->waiting) {
      if (waiting->done) continue;
      waiting->done = true;
      waiting->response.reset();
      MHD_resume_connection(waiting->connection);
    }
    impl_->waiting.clear();
    impl_->queue.clear();
    daemon = std::exchange(impl_->daemon, nullptr);
  }
  impl_->queued.notify_all();
  if (daemon != nullptr) MHD_stop_daemon(daemon);
}

}  // namespace rollbook
