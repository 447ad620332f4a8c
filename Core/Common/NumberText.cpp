/*
 * Parses decimals with strtoull_l and strtod_l under a "C" locale, so the accepted separators do
 * not follow the process locale. It then maps the C library's end pointer and errno reporting onto
 * the exceptions and texts the header promises.
 */
#include "Core/Common/NumberText.h"

#include <locale.h>
#include <stdlib.h>

#include <cerrno>
#include <stdexcept>

namespace Pelorin::Core {
namespace {

locale_t cLocale() {
  // Created on the first call through thread-safe static initialisation and kept for the rest of
  // the process.
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  return locale;
}

}  // namespace

std::uint64_t convertUnsigned64(const std::string& text, std::size_t* consumed) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // errno is cleared first because the parser only sets it on error, and a stale ERANGE would
  // otherwise throw.
  errno = 0;
  const unsigned long long value = strtoull_l(begin, &end, 10, cLocale());
  // No characters were converted, as for "" or "abc".
  if (end == begin) throw std::invalid_argument("invalid stoull argument");
  if (errno == ERANGE) throw std::out_of_range("stoull argument out of range");
  if (consumed) *consumed = static_cast<std::size_t>(end - begin);
  return value;
}

double convertDouble(const std::string& text, std::size_t* consumed) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const double value = strtod_l(begin, &end, cLocale());
  if (end == begin) throw std::invalid_argument("invalid stod argument");
  if (errno == ERANGE) throw std::out_of_range("stod argument out of range");
  if (consumed) *consumed = static_cast<std::size_t>(end - begin);
  return value;
}

}  // namespace Pelorin::Core
