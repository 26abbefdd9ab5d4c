/*
 * Writes HTTP dates in one form and reads them in three. parseHttpDate tries the forms in turn;
 * readForm gives each a new DateReader, lets the form fill a DateFields, then checks the ranges
 * and converts the parts to a UTC time. The English names come from tables, so the process's
 * locale has no effect.
 */
#include "http/http_date.h"

#include <array>
#include <charconv>

#include <fmt/format.h>

namespace solbrane {
namespace {

// The order matters: positions are used as tm_wday (Sunday is 0) and, for kMonths, as tm_mon
// (January is 0), both when reading and when writing.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads the text field by field, each step consuming what it matched.
class DateReader {
 public:
  explicit DateReader(std::string_view text) : rest_(text) {}

  // Consumes nothing when the text differs or is too short, since substr stops at the end of the
  // text. That lets oneOf try one name after another from the same place.
  bool literal(std::string_view expected) {
    if (rest_.substr(0, expected.size()) != expected) return false;
    rest_.remove_prefix(expected.size());
    return true;
  }
  template <size_t N>
  bool oneOf(const std::array<std::string_view, N>& names, int& index) {
    for (size_t i = 0; i < N; ++i) {
      if (literal(names[i])) {
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  // Exactly `digits` decimal digits (a leading space stands for a zero when `padded`).
  bool number(size_t digits, int& value, bool padded = false) {
    if (rest_.size() < digits) return false;
    std::string_view field = rest_.substr(0, digits);
    // Both characters are still consumed at the end: " 6" is parsed as "6" but moves the reader by
    // two.
    if (padded && field.front() == ' ') field.remove_prefix(1);
    const auto* end = field.data() + field.size();
    const auto parsed = std::from_chars(field.data(), end, value);
    // Parsing must reach the end of the field, so "6 " is refused where two digits are due.
    if (parsed.ec != std::errc{} || parsed.ptr != end) return false;
    rest_.remove_prefix(digits);
    return true;
  }
  bool time(std::tm& parts) {
    return number(2, parts.tm_hour) && literal(":") && number(2, parts.tm_min) && literal(":") &&
           number(2, parts.tm_sec);
  }
  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// The fields one form of date reads; the weekday is checked for its form only, as clients are
// known to get it wrong.
struct DateFields {
  std::tm parts{};
  int weekday = 0;
  int year = 0;
};
using DateForm = bool (*)(DateReader&, DateFields&);

// A form that fails midway leaves its reader partly consumed, so every form starts with its own
// reader and fields. Text left over after the form is a failure too.
std::optional<std::time_t> readForm(std::string_view text, DateForm form) {
  DateReader in(text);
  DateFields fields;
  if (!form(in, fields) || !in.done()) return std::nullopt;
  std::tm& parts = fields.parts;
  if (parts.tm_mday < 1 || parts.tm_mday > 31 || parts.tm_hour > 23 || parts.tm_min > 59 ||
      parts.tm_sec > 60) {
    return std::nullopt;
  }
  parts.tm_year = fields.year - 1900;
  // timegm rewrites `parts` in place, so the day as read is kept for the comparison. It takes the
  // parts as UTC, whatever the local zone is.
  const int mday = parts.tm_mday;
  const std::time_t t = timegm(&parts);
  // timegm moves 31 Feb into March: a day that moved did not exist.
  if (t == -1 || parts.tm_mday != mday) return std::nullopt;
  return t;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool imfFixdate(DateReader& in, DateFields& f) {
  // A long weekday fails here although "Sunday" begins with "Sun": the next step wants ", " and
  // finds "day". The month's position goes straight into tm_mon.
  return in.oneOf(kDays, f.weekday) && in.literal(", ") && in.number(2, f.parts.tm_mday) &&
         in.literal(" ") && in.oneOf(kMonths, f.parts.tm_mon) && in.literal(" ") &&
         in.number(4, f.year) && in.literal(" ") && in.time(f.parts) && in.literal(" GMT");
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
bool rfc850Date(DateReader& in, DateFields& f) {
  if (!(in.oneOf(kLongDays, f.weekday) && in.literal(", ") && in.number(2, f.parts.tm_mday) &&
        in.literal("-") && in.oneOf(kMonths, f.parts.tm_mon) && in.literal("-") &&
        in.number(2, f.year) && in.literal(" ") && in.time(f.parts) && in.literal(" GMT"))) {
    return false;
  }
  // Two-digit years: 70 to 99 are 1970 to 1999, 00 to 69 are 2000 to 2069.
  f.year += f.year < 70 ? 2000 : 1900;
  return true;
}

// "Sun Nov  6 08:49:37 1994"
bool asctimeDate(DateReader& in, DateFields& f) {
  // The day is padded with a space here, unlike in the other forms. This form names no zone and is
  // read as UTC like them.
  return in.oneOf(kDays, f.weekday) && in.literal(" ") && in.oneOf(kMonths, f.parts.tm_mon) &&
         in.literal(" ") && in.number(2, f.parts.tm_mday, true) && in.literal(" ") &&
         in.time(f.parts) && in.literal(" ") && in.number(4, f.year);
}

}  // namespace

// 784111777 gives "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(std::time_t t) {
  std::tm parts{};
  gmtime_r(&t, &parts);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays.at(parts.tm_wday),
                     parts.tm_mday, kMonths.at(parts.tm_mon), parts.tm_year + 1900, parts.tm_hour,
                     parts.tm_min, parts.tm_sec);
}

std::optional<std::time_t> parseHttpDate(std::string_view text) {
  // What follows the weekday tells the forms apart, so a text fits at most one of them and their
  // order does not affect the result.
  for (DateForm form : {imfFixdate, rfc850Date, asctimeDate}) {
    if (auto t = readForm(text, form)) return t;
  }
  return std::nullopt;
}

}  // namespace solbrane
