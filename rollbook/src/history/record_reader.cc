// The record reader. Codex adds record and payload types often, so anything
// unknown is passed over quietly; only a line that is not JSON at all is
// reported (as malformed), since that is the one sign of a damaged file.
#include "rollbook/src/history/record_reader.h"

#include <optional>
#include <utility>

#include "common/text/text.h"
#include "rollbook/src/history/discovery.h"
#include "rollbook/src/history/passage_kinds.h"
#include "rollbook/src/history/record_reader_internal.h"

namespace rollbook::history {

using common::JsonValue;

namespace {

const JsonValue kNull;

// The member `key` of `value`, or null: chains of members are always defined.
const JsonValue& member(const JsonValue& value, std::string_view key) {
  const JsonValue* found = common::json_member(value, key);
  return found ? *found : kNull;
}

// The member `key` of `value` for taking its contents, or null when absent.
JsonValue* find_member(JsonValue& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

bool present(const JsonValue& value, std::string_view key) {
  return common::json_member(value, key) != nullptr;
}

bool is_string(const JsonValue& value, std::string_view text) {
  const std::string* string = common::json_as_string(&value);
  return string && *string == text;
}

// The texts of a message's input_text and output_text parts, one line feed
// in front of each counting part once the body has become non-empty.
// The parts' strings are taken rather than copied (a pasted log can be
// hundreds of megabytes): the record is not read again afterwards.
std::string joined_content_texts(JsonValue& payload) {
  std::string body;
  JsonValue* content = find_member(payload, "content");
  if (!content || !content->is_array()) return body;
  for (JsonValue& part : *content) {
    const JsonValue& type = member(part, "type");
    if (!is_string(type, "input_text") && !is_string(type, "output_text")) continue;
    if (!body.empty()) body.push_back('\n');
    JsonValue* text = find_member(part, "text");
    if (!text || !text->is_string()) continue;
    std::string& taken = text->get_ref<std::string&>();
    if (body.empty()) {
      body = std::move(taken);
    } else {
      body += taken;
    }
  }
  return body;
}

// Removes every block from `opening` (a tag's "<name", matched as a prefix,
// so attributes and longer names go too) through `closing` ("</name>"), the
// first opening with the first closing after it, until none is complete.
void remove_blocks(std::string& text, std::string_view opening, std::string_view closing) {
  for (;;) {
    std::size_t start = text.find(opening);
    if (start == std::string::npos) return;
    std::size_t end = text.find(closing, start);
    if (end == std::string::npos) return;
    text.erase(start, end + closing.size() - start);
  }
}

void apply_state_changes(std::string_view type, const JsonValue& payload,
                         const RolloutSource& source, FileReadState& state) {
  if (type == "event_msg") {
    if (is_string(member(payload, "type"), "task_started")) {
      state.turn = common::json_member_text(payload, "turn_id");
    }
  } else if (type == "session_meta") {
    // The first session_meta that names a thread decides the file's thread;
    // later ones (a resumed or forked session repeats it) change nothing.
    if (!state.thread.empty()) return;
    state.thread = source.thread_entry ? source.thread_entry->id : payload_id_text(payload);
    const JsonValue& base = member(payload, "history_base");
    state.parent = common::json_member_text(base, "thread_id");
    state.cutoff = common::json_as_i64(&member(base, "end_ordinal_exclusive")).value_or(0);
  } else if (type == "turn_context") {
    state.turn = common::json_member_text(payload, "turn_id");
  }
}

// Fills `kind`, `body` and `item` for a record that gives a passage; leaves
// `kind` empty for one that does not.
void passage_candidate(std::string_view type, JsonValue& payload, std::string& kind,
                       std::string& body, std::string& item) {
  kind.clear();
  body.clear();
  item = payload_id_text(payload);
  const std::string* payload_type = common::json_as_string(&member(payload, "type"));
  if (!payload_type) return;
  if (type == "response_item") {
    const std::string& what = *payload_type;
    if (what == "message") {
      const JsonValue& role = member(payload, "role");
      if (is_string(role, "user")) {
        kind = kind_name(PassageKind::kUser);
        body = clean_user_text(joined_content_texts(payload));
      } else if (is_string(role, "assistant")) {
        kind =
            kind_name(is_string(member(payload, "phase"), "commentary") ? PassageKind::kCommentary
                                                                        : PassageKind::kAssistant);
        body = joined_content_texts(payload);
      }
    } else if (what == "function_call" || what == "custom_tool_call") {
      kind = kind_name(PassageKind::kTool);
      body = common::json_member_text(payload, "name");
      body.push_back('\n');
      if (present(payload, "arguments")) {
        body += value_text(member(payload, "arguments"));
      } else if (present(payload, "input")) {
        body += value_text(member(payload, "input"));
      }
    } else if (what == "function_call_output" || what == "custom_tool_call_output") {
      kind = kind_name(PassageKind::kTool);
      // Tool outputs can be megabytes: take the string rather than copy it.
      JsonValue* output = find_member(payload, "output");
      if (output && output->is_string()) {
        body = std::move(output->get_ref<std::string&>());
      } else {
        body = tool_output_text(payload);
      }
    } else if (what == "agent_message") {
      kind = kind_name(PassageKind::kAgent);
      if (present(payload, "message")) {
        body = value_text(member(payload, "message"));
      } else if (present(payload, "content")) {
        body = value_text(member(payload, "content"));
      }
    }
  } else if (type == "event_msg" && *payload_type == "item_completed") {
    const JsonValue& completed = member(payload, "item");
    const JsonValue& item_type = member(completed, "type");
    if (is_string(item_type, "CommandExecution") || is_string(item_type, "FileChange")) {
      kind = kind_name(PassageKind::kTool);
      item = common::json_member_text(completed, "id");
      body = common::write_json(completed);
    }
  }
}

}  // namespace

RolloutSource::RolloutSource(std::string source_key, const ThreadMap& threads)
    : key(std::move(source_key)), ref_prefix(fnv_hex(key) + ":"), thread_entry(nullptr) {
  auto found = threads.find(key);
  if (found != threads.end()) thread_entry = &found->second;
}

std::string value_text(const JsonValue& value) {
  if (const std::string* text = common::json_as_string(&value)) return *text;
  return common::write_json(value);
}

std::string payload_id_text(const JsonValue& payload) {
  return std::string(common::json_member_text(payload, "id"));
}

std::string tool_output_text(const JsonValue& payload) {
  return common::write_json(member(payload, "output"));
}

void truncate_index_text(std::string& body, std::size_t length) {
  if (body.size() > length) body.resize(length);
}

std::string clean_user_text(std::string text) {
  remove_blocks(text, "<in-app-browser-context", "</in-app-browser-context>");
  remove_blocks(text, "<environment_context", "</environment_context>");
  std::string_view rest = common::trim(text);
  constexpr std::string_view kRequestHeading = "## My request:";
  if (rest.starts_with(kRequestHeading)) rest.remove_prefix(kRequestHeading.size());
  rest = common::trim(rest);
  if (rest.empty()) return std::string();
  const std::size_t start = static_cast<std::size_t>(rest.data() - text.data());
  const std::size_t length = rest.size();
  text.erase(0, start);
  text.resize(length);
  return text;
}

RecordOutcome read_rollout_record(std::string_view bytes, int64_t line_number, int64_t byte_offset,
                                  const RolloutSource& source, FileReadState& state,
                                  PassageRow& row) {
  // A line can hold a pasted log of hundreds of megabytes: this parse
  // decodes it once, into the record, and keeps no copy of a line it refuses.
  std::optional<JsonValue> parsed = common::parse_json_value(bytes);
  if (!parsed) return RecordOutcome::kMalformed;
  JsonValue& record = *parsed;
  const std::string* type = common::json_as_string(&member(record, "type"));
  if (!type) return RecordOutcome::kNoPassage;
  JsonValue* payload = find_member(record, "payload");

  apply_state_changes(*type, payload ? *payload : kNull, source, state);
  // Records before the file's thread is known never give passages, and every
  // passage needs a payload with a type.
  if (state.thread.empty() || !payload) return RecordOutcome::kNoPassage;

  passage_candidate(*type, *payload, row.kind, row.body, row.item);
  if (row.kind.empty() || common::trim(row.body).empty()) return RecordOutcome::kNoPassage;

  if (row.kind == kind_name(PassageKind::kTool) && row.body.size() > kToolBodyLimit) {
    truncate_index_text(row.body, common::floor_char_boundary(row.body, kToolBodyLimit));
    row.body += kToolTruncationNotice;
    // The cut body would still hold the room of the whole output (a tool can
    // print hundreds of megabytes), and a batch holds many bodies at once.
    row.body.shrink_to_fit();
  }
  Fnv1a fingerprint;
  fingerprint.update(row.kind);
  fingerprint.update("\n");
  fingerprint.update(common::trim(row.body));
  row.fingerprint = fingerprint.hex();
  row.ref = source.ref_prefix + std::to_string(byte_offset);
  row.path = source.key;
  row.line = line_number;
  row.byte = byte_offset;
  row.ordinal = common::json_as_i64(&member(record, "ordinal")).value_or(line_number);
  row.thread = state.thread;
  row.turn = state.turn;
  row.stamp = common::json_member_text(record, "timestamp");
  return RecordOutcome::kPassage;
}

}  // namespace rollbook::history
