// JSON reading and writing on top of nlohmann::json, with the nesting limit,
// refusal of a leading byte-order mark, error positions and the compact writer that
// both programs' wire formats rely on.
#include "common/json/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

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
    return JsonValue::parse(input.begin(), input.end(), nullptr, /*allow_exceptions=*/true,
                            /*ignore_comments=*/false);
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

bool json_is_true(const JsonValue* value) {
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

}  // namespace common
