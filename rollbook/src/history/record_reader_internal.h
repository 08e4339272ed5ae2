// The pieces read_rollout_record builds passage bodies from, declared apart
// from record_reader.h so that its users see only the record reader; the
// reader's own source and its tests include this.
#ifndef ROLLBOOK_HISTORY_RECORD_READER_INTERNAL_H_
#define ROLLBOOK_HISTORY_RECORD_READER_INTERNAL_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "common/json/json.h"

namespace rollbook::history {

// `text` without the context blocks Codex injects into user messages
// (in-app-browser-context and environment_context elements, and a leading
// "## My request:"), trimmed. Cleans `text` in place: the reader moves a
// message body in, which may be hundreds of megabytes.
std::string clean_user_text(std::string text);

// A string as itself; any other value as its compact JSON text ("null"...).
std::string value_text(const common::JsonValue& value);
// The payload's `id` when it is a string, else "".
std::string payload_id_text(const common::JsonValue& payload);
// The compact JSON text of the payload's `output`; a missing one is "null".
std::string tool_output_text(const common::JsonValue& payload);

// Shortens `body` to `length` bytes when it is longer; `length` must end on a
// character boundary.
void truncate_index_text(std::string& body, std::size_t length);

}  // namespace rollbook::history

#endif  // ROLLBOOK_HISTORY_RECORD_READER_INTERNAL_H_
