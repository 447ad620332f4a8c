#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace Pelorin::Core::Monitoring {

// The monitor writes two flavours of quoted JSON strings. Both escape the
// quote, the backslash and every byte below 0x20, so both always parse; they
// differ only in whether backspace and form feed get their short escapes.
enum class JsonEscapeStyle {
  // \b \t \n \f \r short; other control bytes as \u00xx (observation envelope).
  Full,
  // \t \n \r short; other control bytes, backspace and form feed included, as
  // \u00xx (every other monitoring document).
  Compact,
};

// Appends `text` to `out` as a quoted JSON string. Bytes from 0x20 to 0x7F other
// than the quote and the backslash (including "/" and 0x7F) and valid UTF-8
// sequences are copied unchanged; a byte from 0x80 up that starts no valid
// sequence is written as \u00xx. Hex digits are lower case.
void appendQuotedJson(std::string& out, std::string_view text, JsonEscapeStyle style);

// Appends the quoted text, or null when there is none.
void appendQuotedJsonOrNull(std::string& out, const std::optional<std::string>& text,
                            JsonEscapeStyle style);

// Appends `{"key":"value",...}` for every entry in key order (the map's own
// byte-wise order); an empty map gives {}.
void appendStringMapJson(std::string& out, const std::map<std::string, std::string>& entries,
                         JsonEscapeStyle style);

// Returns `text` quoted in the full style.
std::string escapeJsonString(std::string_view text);

// Returns `text` quoted in the compact style: the string writer of every
// monitoring document except the observation envelope.
std::string appendJsonQuoted(std::string_view text);

// Returns the JSON number for `value` exactly as printf's "%.17g" writes it
// (0.25 -> 0.25, 0.3 -> 0.29999999999999999, -0.0 -> -0). Throws
// std::runtime_error "cannot serialize floating-point value" when the value is
// not finite (NaN and infinities have no JSON form) or does not fit the
// 64-character buffer.
std::string formatFiniteDouble(double value);

}  // namespace Pelorin::Core::Monitoring
