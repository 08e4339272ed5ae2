// Reader start-up: the access token, the loopback server and the detached
// thread that answers it for the rest of the process.
#include "rollbook/src/main/reader.h"

#include <array>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>

#include "common/platform/platform.h"
#include "rollbook/src/history/history.h"
#include "rollbook/src/main/reader_api.h"

namespace rollbook {

void serve_reader(const ReaderContext& context, HttpServer& server) {
  while (std::optional<HttpExchange> exchange = server.next_request()) {
    HttpResponse response = route_request(exchange->request(), context);
    // Only a request without the token is refused, and such a client has no
    // use for a kept-alive connection: closing it at once keeps a flood of
    // refused requests from holding the server's connection slots.
    response.close_connection = response.status == 403;
    exchange->respond(std::move(response));
  }
}

common::Result<ReaderAccess> start_reader(const std::string& data_home) {
  std::array<uint8_t, 32> bytes{};
  COMMON_TRY(common::fill_random(bytes));
  ReaderAccess access{common::lower_hex(bytes), ""};

  COMMON_ASSIGN_OR_RETURN(std::unique_ptr<HttpServer> server,
                          HttpServer::bind_loopback(0, kMaxBodyBytes, body_too_large_message()));
  access.base_url = "http://127.0.0.1:" + std::to_string(server->port());

  ReaderContext context{access.access_token, data_home, &history::history_command};
  // Main never stops or joins the reader: the process ends it by exiting
  // without running static destructors (see main).
  std::thread([context = std::move(context), server = std::move(server)]() {
    serve_reader(context, *server);
  }).detach();
  return access;
}

}  // namespace rollbook
