#include "Core/Monitoring/JsonText.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

#include "Core/Common/Utf8.h"

namespace Pelorin::Core::Monitoring {

void appendQuotedJson(std::string& out, std::string_view text, JsonEscapeStyle style) {
  static constexpr char kHex[] = "0123456789abcdef";
  const bool full = style == JsonEscapeStyle::Full;
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      // Valid UTF-8 passes through unchanged. A byte that starts no valid
      // sequence (texts can carry request bytes) is written as the code point
      // of its value, so every document stays valid JSON.
      const Utf8Sequence sequence = decodeUtf8Sequence(text, i);
      if (sequence.status == Utf8Status::Valid) {
        out.append(text.substr(i, sequence.length));
        i += sequence.length - 1;
      } else {
        out += "\\u00";
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0x0F]);
      }
      continue;
    }
    switch (byte) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b':
        if (full) {
          out += "\\b";
          continue;
        }
        break;
      case '\f':
        if (full) {
          out += "\\f";
          continue;
        }
        break;
      default: break;
    }
    if (byte < 0x20) {
      out += "\\u00";
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

void appendStringMapJson(std::string& out, const std::map<std::string, std::string>& entries,
                         JsonEscapeStyle style) {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : entries) {
    if (!first) out.push_back(',');
    first = false;
    appendQuotedJson(out, key, style);
    out.push_back(':');
    appendQuotedJson(out, value, style);
  }
  out.push_back('}');
}

std::string escapeJsonString(std::string_view text) {
  std::string out;
  appendQuotedJson(out, text, JsonEscapeStyle::Full);
  return out;
}

std::string appendJsonQuoted(std::string_view text) {
  std::string out;
  appendQuotedJson(out, text, JsonEscapeStyle::Compact);
  return out;
}

std::string formatFiniteDouble(double value) {
  // to_chars with an explicit precision is defined as printf's %.17g in the C
  // locale, so a process locale can never turn the point into a comma.
  char buffer[64];
  if (!std::isfinite(value)) throw std::runtime_error("cannot serialize floating-point value");
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 17);
  if (result.ec != std::errc()) throw std::runtime_error("cannot serialize floating-point value");
  return std::string(buffer, result.ptr);
}

void appendQuotedJsonOrNull(std::string& out, const std::optional<std::string>& text,
                            JsonEscapeStyle style) {
  if (text) {
    appendQuotedJson(out, *text, style);
  } else {
    out += "null";
  }
}

}  // namespace Pelorin::Core::Monitoring
