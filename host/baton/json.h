// A small JSON document model for the `--json` output of every subcommand.
//
// Objects keep their keys in insertion order, so the JSON reads in the same
// order as the text report.  Every number, addresses included, is a JSON
// integer: a reader that needs all 64 bits (Python's json, jq 1.7) keeps
// them, and no reader has to parse hex out of a string.  Names go beside
// numbers in fields of their own ("machine" and "machine_name").
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace baton::cli {

class Json {
 public:
  using Array = std::vector<Json>;
  using Object = std::vector<std::pair<std::string, Json>>;

  Json() : value_(nullptr) {}
  Json(bool value) : value_(value) {}
  Json(int value) : value_(static_cast<int64_t>(value)) {}
  Json(int64_t value) : value_(value) {}
  Json(uint64_t value) : value_(value) {}
  Json(uint32_t value) : value_(static_cast<uint64_t>(value)) {}
  Json(uint16_t value) : value_(static_cast<uint64_t>(value)) {}
  Json(uint8_t value) : value_(static_cast<uint64_t>(value)) {}
  Json(const char* value) : value_(std::string(value)) {}
  Json(std::string value) : value_(std::move(value)) {}
  Json(Array value) : value_(std::move(value)) {}

  static Json MakeObject() { Json json; json.value_ = Object{}; return json; }
  static Json MakeArray() { Json json; json.value_ = Array{}; return json; }

  // Appends a member (an object) and returns it for chaining.
  Json& Set(std::string key, Json value);
  // Appends an element (an array).
  Json& Push(Json value);
  // The members of an object, or null for any other value.
  const Object* AsObject() const { return std::get_if<Object>(&value_); }

  // Indented with two spaces, one member per line; ends without newline.
  std::string Render() const;

 private:
  void RenderTo(std::string& out, int depth) const;
  std::variant<std::nullptr_t, bool, int64_t, uint64_t, std::string, Array, Object> value_;
};

// The length of the well-formed UTF-8 sequence at `text[at]`, or 0: no
// overlong forms, no surrogates, nothing above U+10FFFF.
size_t Utf8SequenceAt(const std::string& text, size_t at);

// Whether the well-formed sequence at `text[at]` is a C1 control character
// (U+0080 to U+009F), which terminals obey like ESC sequences.
inline bool IsC1Control(const std::string& text, size_t at) {
  return static_cast<unsigned char>(text[at]) == 0xC2 && at + 1 < text.size() &&
         static_cast<unsigned char>(text[at + 1]) < 0xA0;
}

}  // namespace baton::cli
