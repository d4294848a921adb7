#include "host/baton/json.h"

#include <cstdio>

#include "host/simulator/names.h"

namespace baton::cli {

namespace {

void AppendEscaped(std::string& out, const std::string& text) {
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u%04X", c);
          out += buffer;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void Indent(std::string& out, int depth) { out.append(static_cast<size_t>(depth) * 2, ' '); }

}  // namespace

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

Json JsonAddress(uint64_t address) { return Json(sim::Hex(address)); }

}  // namespace baton::cli
