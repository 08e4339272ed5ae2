// JSON reading and writing on top of nlohmann::json, with the nesting limit,
// refusal of a leading byte-order mark, error positions and the compact writer that
// both programs' wire formats rely on.
#include "common/json/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "common/text/text.h"

namespace common {
namespace {

// Line and column of byte `pos` (0-based) as the error texts give them: the
// column counts the characters of that line up to and including `pos`.
std::string position_text(std::string_view text, std::size_t pos, bool at_end) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  std::size_t end = std::min(pos, text.size());
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  std::size_t column = count_chars(text.substr(line_start, end - line_start));
  if (!at_end && pos < text.size()) ++column;  // the offending character itself
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Finds the first array or object nested deeper than kMaxJsonNesting, or
// npos. Brackets inside strings do not count; malformed text is left to the
// parser to report.
std::size_t find_too_deep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > kMaxJsonNesting) return i;
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  return std::string_view::npos;
}

std::string describe_parse_error(const nlohmann::json::parse_error& error) {
  std::string_view what = error.what();
  if (what.find("unexpected end of input") != std::string_view::npos) {
    return "EOF while parsing a value";
  }
  if (what.find("expected end of input") != std::string_view::npos) {
    return "trailing characters";
  }
  if (what.find("control character") != std::string_view::npos) {
    return "control character (\\u0000-\\u001F) found while parsing a string";
  }
  if (what.find("invalid string") != std::string_view::npos) {
    return "invalid escape";
  }
  if (what.find("invalid number") != std::string_view::npos) {
    return "invalid number";
  }
  return "expected value";
}

// A string literal of parse_json_value's text decoded outside the parser:
// the `ordinal`-th string (keys included) of the text.
struct LongString {
  std::size_t ordinal = 0;
  std::string text;
};

// Builds the value from the parser's events as its own DOM builder does,
// but takes each string from the parser rather than copying it, and puts
// `long_strings` in place of the strings of their ordinals.
class DomBuilder {
 public:
  using number_integer_t = JsonValue::number_integer_t;
  using number_unsigned_t = JsonValue::number_unsigned_t;
  using number_float_t = JsonValue::number_float_t;
  using string_t = JsonValue::string_t;
  using binary_t = JsonValue::binary_t;

  DomBuilder(JsonValue& root, bool throw_errors, std::vector<LongString>* long_strings = nullptr)
      : root_(root), throw_errors_(throw_errors), long_strings_(long_strings) {}

  bool null() { return place(JsonValue(nullptr)); }
  bool boolean(bool value) { return place(JsonValue(value)); }
  bool number_integer(number_integer_t value) { return place(JsonValue(value)); }
  bool number_unsigned(number_unsigned_t value) { return place(JsonValue(value)); }
  bool number_float(number_float_t value, const string_t& /*text*/) {
    return place(JsonValue(value));
  }
  bool string(string_t& value) { return place(JsonValue(take_string(value))); }
  bool binary(binary_t& value) { return place(JsonValue(std::move(value))); }

  bool start_object(std::size_t /*size*/) { return open(JsonValue(JsonValue::value_t::object)); }
  bool key(string_t& key) {
    key_ = take_string(key);
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t /*size*/) { return open(JsonValue(JsonValue::value_t::array)); }
  bool end_array() {
    open_.pop_back();
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const Exception& error) {
    if (throw_errors_) throw error;
    return false;
  }

 private:
  // The next string of the text, which the parser's buffer then gives up.
  string_t take_string(string_t& parsed) {
    const std::size_t ordinal = strings_seen_++;
    if (long_strings_ && next_long_ < long_strings_->size() &&
        (*long_strings_)[next_long_].ordinal == ordinal) {
      return std::move((*long_strings_)[next_long_++].text);
    }
    return std::move(parsed);
  }

  // Puts `value` where the text has it: the root, the next element of the
  // innermost array or the member of the last key of the innermost object
  // (a repeated key keeps its last value).
  JsonValue* put(JsonValue&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    JsonValue& parent = *open_.back();
    if (parent.is_array()) {
      auto& elements = parent.get_ref<JsonValue::array_t&>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    JsonValue& member = parent.get_ref<JsonValue::object_t&>()[std::move(key_)];
    member = std::move(value);
    return &member;
  }
  bool place(JsonValue&& value) {
    put(std::move(value));
    return true;
  }
  bool open(JsonValue&& container) {
    open_.push_back(put(std::move(container)));
    return true;
  }

  JsonValue& root_;
  const bool throw_errors_;
  std::vector<LongString>* const long_strings_;
  std::size_t next_long_ = 0;
  std::size_t strings_seen_ = 0;
  std::vector<JsonValue*> open_;  // the arrays and objects not yet closed
  string_t key_;
};

// The position of the quote that closes the string literal opened at
// text[open], as the lexer would find it in a literal it accepts, or npos.
std::size_t find_closing_quote(std::string_view text, std::size_t open) {
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i;
    }
  }
  return std::string_view::npos;
}

// The four hex digits at text[pos], or -1 when there are not four.
int hex4(std::string_view text, std::size_t pos) {
  if (pos + 4 > text.size()) return -1;
  int value = 0;
  for (std::size_t i = pos; i < pos + 4; ++i) {
    const int digit = hex_digit_value(text[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// Checks `literal` (a string literal, both quotes included) by the lexer's
// rules and appends what it stands for to `out`: false where the lexer
// would refuse it. The rules: no control character, well-formed UTF-8, the
// escapes \" \\ \/ \b \f \n \r \t and \uXXXX, where a high surrogate must be
// followed by an escaped low one and a low one may not stand alone.
bool decode_string_literal(std::string_view literal, std::string& out) {
  std::string_view text = literal.substr(1, literal.size() - 2);
  std::size_t run = 0;  // start of the bytes not yet appended
  // Escapes and quotes are ASCII, so no UTF-8 sequence spans one: each run
  // between them is checked whole.
  auto append_run = [&](std::size_t end) {
    const std::string_view bytes = text.substr(run, end - run);
    if (!is_valid_utf8(bytes)) return false;
    out.append(bytes);
    return true;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20) return false;
    if (c != '\\') {
      ++i;
      continue;
    }
    if (!append_run(i) || i + 1 >= text.size()) return false;
    const char escape = text[i + 1];
    i += 2;
    switch (escape) {
      case '"':
      case '\\':
      case '/':
        out.push_back(escape);
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        const int first = hex4(text, i);
        if (first < 0) return false;
        i += 4;
        uint32_t code = static_cast<uint32_t>(first);
        if (first >= 0xD800 && first <= 0xDBFF) {
          if (i + 2 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return false;
          const int second = hex4(text, i + 2);
          if (second < 0xDC00 || second > 0xDFFF) return false;
          i += 6;
          code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<uint32_t>(second) - 0xDC00);
        } else if (first >= 0xDC00 && first <= 0xDFFF) {
          return false;
        }
        append_utf8(out, static_cast<char32_t>(code));
        break;
      }
      default:
        return false;
    }
    run = i;
  }
  return append_run(text.size());
}

void write_escaped(std::string& out, std::string_view s);

// Writes `s` as a JSON string. Text from the system (paths, OS messages) may
// hold bytes that are not UTF-8; each ill-formed sequence is written as one
// U+FFFD, so that every text this writer makes is valid UTF-8.
void write_string(std::string& out, std::string_view s) {
  if (is_valid_utf8(s)) {
    write_escaped(out, s);
  } else {
    write_escaped(out, to_valid_utf8(s));
  }
}

void write_escaped(std::string& out, std::string_view s) {
  out.push_back('"');
  append_json_string_contents(out, s);
  out.push_back('"');
}

}  // namespace

void append_json_string_contents(std::string& out, std::string_view s) {
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s, run_start, i - run_start);
    run_start = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out.push_back(kLowerHexDigits[c >> 4]);
        out.push_back(kLowerHexDigits[c & 0xF]);
    }
  }
  out.append(s, run_start, std::string::npos);
}

namespace {

// Shortest digits that read back, laid out as decimal for exponents from -5
// to 15 and as d.ddde[-]X beyond, always with a fraction or an exponent.
void write_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  bool negative = text.front() == '-';
  if (negative) text.remove_prefix(1);
  std::size_t e = text.find('e');
  int exponent = std::stoi(std::string(text.substr(e + 1)));
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  if (negative) out.push_back('-');
  const int count = static_cast<int>(digits.size());
  if (exponent >= -5 && exponent < 16) {
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else if (exponent + 1 >= count) {
      out += digits;
      out.append(static_cast<std::size_t>(exponent + 1 - count), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(exponent + 1), std::string::npos);
    }
    return;
  }
  out.push_back(digits[0]);
  if (count > 1) {
    out.push_back('.');
    out.append(digits, 1, std::string::npos);
  }
  out.push_back('e');
  out += std::to_string(exponent);
}

void write_value(std::string& out, const JsonValue& value) {
  using Type = JsonValue::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded:
      out += "null";
      return;
    case Type::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Type::number_integer:
      out += std::to_string(value.get<int64_t>());
      return;
    case Type::number_unsigned:
      out += std::to_string(value.get<uint64_t>());
      return;
    case Type::number_float:
      write_double(out, value.get<double>());
      return;
    case Type::string:
      write_string(out, value.get_ref<const std::string&>());
      return;
    case Type::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, element);
      }
      out.push_back(']');
      return;
    }
    case Type::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, element] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, key);
        out.push_back(':');
        write_value(out, element);
      }
      out.push_back('}');
      return;
    }
    case Type::binary:
      out += "null";
      return;
  }
}

}  // namespace

Result<JsonValue> parse_json(std::string_view text) {
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
    return fail("expected value" + position_text(text, 0, false));
  }
  std::size_t too_deep = find_too_deep(text);
  if (too_deep != std::string_view::npos) {
    // Too deep a nesting is refused before the parser sees the text, whatever
    // else the text holds, even a fault before the offending bracket: the
    // error names the bracket that went past kMaxJsonNesting.
    return fail("recursion limit exceeded" + position_text(text, too_deep, false));
  }
  // The parser treats a NUL byte outside a string as the end of the input
  // (it is made to read C strings too), so "{}" + NUL + "junk" would read as
  // "{}". No JSON text holds a raw NUL anywhere, so hand the parser another
  // control character in its place: that one it refuses wherever it stands,
  // at the same position, with the error that the NUL itself deserves
  // ("trailing characters" after a value, a control character in a string,
  // "expected value" elsewhere).
  std::string without_nul;
  if (text.find('\0') != std::string_view::npos) {
    without_nul.assign(text);
    std::replace(without_nul.begin(), without_nul.end(), '\0', '\x01');
  }
  const std::string_view input = without_nul.empty() ? text : std::string_view(without_nul);
  try {
    JsonValue value;
    DomBuilder builder(value, /*throw_errors=*/true);
    JsonValue::sax_parse(input.begin(), input.end(), &builder);
    return value;
  } catch (const nlohmann::json::parse_error& error) {
    // `byte` is the 1-based position of the character the parser stopped at.
    std::size_t pos = error.byte == 0 ? 0 : error.byte - 1;
    bool at_end = pos >= text.size();
    return fail(describe_parse_error(error) + position_text(text, pos, at_end));
  } catch (const nlohmann::json::exception&) {
    // The only other failure of parsing: a number beyond the double range.
    // The parser gives no position for it.
    return fail("number out of range" + position_text(text, text.size(), true));
  }
}

std::optional<JsonValue> parse_json_value(std::string_view text, std::size_t long_string_bytes) {
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  if (find_too_deep(text) != std::string_view::npos) return std::nullopt;
  // parse_json refuses a raw NUL wherever it stands (see there).
  if (text.find('\0') != std::string_view::npos) return std::nullopt;

  // Every long string literal is checked and decoded here; the parser is
  // handed the text with each one emptied to "" and the builder puts the
  // decoded strings back in the order the parser meets its strings. When the
  // emptied text parses, the whole text does, and to this same value: the
  // text before each long literal is unchanged, so the parser meets that
  // literal where this scan found it, and a literal checked here is one its
  // lexer accepts.
  std::vector<LongString> long_strings;
  std::string emptied;
  std::size_t copied = 0;  // text before this is in `emptied` already
  std::size_t ordinal = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '"') continue;
    const std::size_t open = i;
    const std::size_t close = find_closing_quote(text, open);
    // A literal with no closing quote fails wherever the parser meets it,
    // and a text the parser stops in earlier fails as well.
    if (close == std::string_view::npos) return std::nullopt;
    if (close - open - 1 >= long_string_bytes) {
      LongString& decoded = long_strings.emplace_back();
      decoded.ordinal = ordinal;
      decoded.text.reserve(close - open - 1);
      if (!decode_string_literal(text.substr(open, close + 1 - open), decoded.text)) {
        return std::nullopt;
      }
      if (emptied.empty()) emptied.reserve(text.size() / 64);
      emptied.append(text, copied, open + 1 - copied);
      copied = close;
    }
    ++ordinal;
    i = close;
  }
  std::string_view input = text;
  if (!long_strings.empty()) {
    emptied.append(text, copied, std::string_view::npos);
    input = emptied;
  }
  JsonValue value;
  DomBuilder builder(value, /*throw_errors=*/false, &long_strings);
  if (!JsonValue::sax_parse(input.begin(), input.end(), &builder)) return std::nullopt;
  return value;
}

std::string write_json(const JsonValue& value) {
  std::string out;
  write_value(out, value);
  return out;
}

const JsonValue* json_member(const JsonValue& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<uint64_t> json_as_u64(const JsonValue* value) {
  if (value == nullptr) return std::nullopt;
  if (value->type() == JsonValue::value_t::number_unsigned) return value->get<uint64_t>();
  if (value->type() == JsonValue::value_t::number_integer) {
    int64_t v = value->get<int64_t>();
    if (v >= 0) return static_cast<uint64_t>(v);
  }
  return std::nullopt;
}

std::optional<int64_t> json_as_i64(const JsonValue* value) {
  if (value == nullptr) return std::nullopt;
  if (value->type() == JsonValue::value_t::number_integer) return value->get<int64_t>();
  if (value->type() == JsonValue::value_t::number_unsigned) {
    uint64_t v = value->get<uint64_t>();
    if (v <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(v);
  }
  return std::nullopt;
}

const std::string* json_as_string(const JsonValue* value) {
  if (value == nullptr || !value->is_string()) return nullptr;
  return &value->get_ref<const std::string&>();
}

std::string_view json_member_text(const JsonValue& object, std::string_view key) {
  const std::string* text = json_as_string(json_member(object, key));
  return text ? std::string_view(*text) : std::string_view("");
}

bool json_is_true(const JsonValue* value) {
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

}  // namespace common
