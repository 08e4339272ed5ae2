// The loopback reader: a token-guarded HTTP server on 127.0.0.1 that serves
// the reader page and its JSON API from its own thread.
#ifndef ROLLBOOK_MAIN_READER_H_
#define ROLLBOOK_MAIN_READER_H_

#include <string>

#include "common/result.h"
#include "rollbook/src/main/http_server.h"
#include "rollbook/src/main/reader_routes.h"

namespace rollbook {

struct ReaderAccess {
  std::string access_token;  // 64 lowercase hex digits, made afresh each start
  std::string base_url;      // "http://127.0.0.1:PORT", no trailing slash
};

// Draws the token, binds the server to 127.0.0.1 on a port the system picks
// and starts the detached reader thread, which owns the server and its own
// copies of the token and `data_home`. Gives the token and base URL, or a
// start error text: fill_random's, or the system's socket text. The token is
// never written anywhere by the reader.
common::Result<ReaderAccess> start_reader(const std::string& data_home);

// The reader thread's loop: answers the requests of `server` one at a time
// with route_request until the server hands over no more (it has stopped).
void serve_reader(const ReaderContext& context, HttpServer& server);

}  // namespace rollbook

#endif  // ROLLBOOK_MAIN_READER_H_
