// The loopback reader: a token-guarded HTTP server on 127.0.0.1 that serves
// the reader page and its JSON API from its own thread.
#ifndef ROLLBOOK_MAIN_READER_H_
#define ROLLBOOK_MAIN_READER_H_

#include <string>

#include "common/result.h"

namespace rollbook {

struct ReaderAccess {
  std::string access_token;  // 64 lowercase hex digits, made afresh each start
  std::string base_url;      // "http://127.0.0.1:PORT/"
};

// Draws the token, binds the server to 127.0.0.1 on a port the system picks
// and starts the detached reader thread with its own copy of `data_home`.
// Gives the token and base URL, or a start error text.
common::Result<ReaderAccess> start_reader(const std::string& data_home);

}  // namespace rollbook

#endif  // ROLLBOOK_MAIN_READER_H_
