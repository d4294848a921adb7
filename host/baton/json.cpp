/*
 * Builds a tree of JSON values and renders it as indented text. Set and Push grow a container in
 * place; Render then walks the tree depth first, appending to one string, with the depth setting
 * the indentation. String values and object keys go through the same escaping, which leans on the
 * UTF-8 check defined first. That check also serves the terminal output of the command line, so a
 * change to it shows in both.
 */
#include "host/baton/json.h"

#include <cstdio>


namespace baton::cli {

// Bytes past the end read as 0, which no range below accepts, so a sequence cut off by the end of
// the text gives 0 without a read out of bounds. ASCII gives 0 as well, so callers handle bytes
// below 0x80 first. For E2 82 AC the lead sets length 3, 82 lies in 80 to BF, AC passes the loop,
// and the result is 3.
size_t Utf8SequenceAt(const std::string& text, size_t at) {
  const auto byte = [&](size_t k) { return at + k < text.size() ? static_cast<unsigned char>(text[at + k]) : 0; };
  const unsigned char lead = byte(0);
  size_t length = 0;
  unsigned char low = 0x80;  // the second byte's range, narrowed where the lead needs it
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (byte(1) < low || byte(1) > high) return 0;
  for (size_t k = 2; k < length; ++k) {
    if (byte(k) < 0x80 || byte(k) > 0xBF) return 0;
  }
  return length;
}

namespace {

// "\u00XX" for a control character below U+0100.
void AppendCodeEscape(std::string& out, unsigned char code) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "\\u%04X", code);
  out += buffer;
}

// Text from files (names in an image, paths) need not be UTF-8, which a
// JSON document must be: each byte that starts no well-formed sequence
// becomes U+FFFD.  Control characters are escaped, C1 ones too, so that
// the document shown on a terminal cannot drive it.
void AppendEscaped(std::string& out, const std::string& text) {
  out += '"';
  for (size_t at = 0; at < text.size(); ++at) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c >= 0x80) {
      const size_t length = Utf8SequenceAt(text, at);
      if (length == 0) {
        out += "\\uFFFD";
      } else if (IsC1Control(text, at)) {
        AppendCodeEscape(out, static_cast<unsigned char>(text[++at]));
      } else {
        out.append(text, at, length);
        at += length - 1;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          AppendCodeEscape(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void Indent(std::string& out, int depth) { out.append(static_cast<size_t>(depth) * 2, ' '); }

}  // namespace

// The value must already be an object, as from MakeObject: std::get throws std::bad_variant_access
// otherwise, also for a default Json, which holds null. Keys are not compared, so setting one
// twice renders it twice.
Json& Json::Set(std::string key, Json value) {
  std::get<Object>(value_).emplace_back(std::move(key), std::move(value));
  return *this;
}

Json& Json::Push(Json value) {
  std::get<Array>(value_).push_back(std::move(value));
  return *this;
}

std::string Json::Render() const {
  std::string out;
  RenderTo(out, 0);
  return out;
}

void Json::RenderTo(std::string& out, int depth) const {
  if (std::holds_alternative<std::nullptr_t>(value_)) {
    out += "null";
  } else if (const bool* b = std::get_if<bool>(&value_)) {
    out += *b ? "true" : "false";
  } else if (const int64_t* i = std::get_if<int64_t>(&value_)) {
    out += std::to_string(*i);
  } else if (const uint64_t* u = std::get_if<uint64_t>(&value_)) {
    out += std::to_string(*u);
  } else if (const std::string* s = std::get_if<std::string>(&value_)) {
    AppendEscaped(out, *s);
  } else if (const Array* array = std::get_if<Array>(&value_)) {
    if (array->empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (size_t k = 0; k < array->size(); ++k) {
      Indent(out, depth + 1);
      (*array)[k].RenderTo(out, depth + 1);
      out += k + 1 < array->size() ? ",\n" : "\n";
    }
    Indent(out, depth);
    out += ']';
  } else {
    const Object& object = std::get<Object>(value_);
    if (object.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    for (size_t k = 0; k < object.size(); ++k) {
      Indent(out, depth + 1);
      AppendEscaped(out, object[k].first);
      out += ": ";
      object[k].second.RenderTo(out, depth + 1);
      out += k + 1 < object.size() ? ",\n" : "\n";
    }
    Indent(out, depth);
    out += '}';
  }
}

}  // namespace baton::cli
