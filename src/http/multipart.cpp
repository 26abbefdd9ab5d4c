/*
 * Pulls the text fields out of a multipart form in one forward pass over the body. The boundary
 * comes from the Content-Type value, the preamble is skipped up to the first delimiter line, and
 * then each round reads a part's headers, searches for the delimiter that ends its content and
 * keeps the part if it is a named text field. `pos` carries the place from step to step and stands
 * at the start of a line whenever headers are read.
 */
#include "http/multipart.h"

#include <optional>

#include <boost/beast/core/string.hpp>

#include "core/text.h"

namespace solbrane {
namespace {

constexpr size_t kMaxBoundary = 70;

// The value of parameter `name` in "type; a=1; b=\"two\"" (quoted values unescaped).
std::optional<std::string> headerParameter(std::string_view value, std::string_view name) {
  size_t semicolon = value.find(';');
  while (semicolon != std::string_view::npos) {
    std::string_view rest = value.substr(semicolon + 1);
    const size_t equals = rest.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    const std::string_view key = trimBlanks(rest.substr(0, equals));
    rest = trimBlanks(rest.substr(equals + 1));
    std::string parsed;
    size_t used = 0;
    if (!rest.empty() && rest.front() == '"') {
      bool closed = false;
      for (used = 1; used < rest.size(); ++used) {
        // A backslash takes the next character as it stands, so "a\"b" gives a"b. A semicolon
        // inside the quotes is plain text and does not end the parameter.
        if (rest[used] == '\\' && used + 1 < rest.size()) {
          parsed += rest[++used];
        } else if (rest[used] == '"') {
          closed = true;
          ++used;
          break;
        } else {
          parsed += rest[used];
        }
      }
      if (!closed) return std::nullopt;
    } else {
      // With no further semicolon find gives npos, which min turns into the rest of the text.
      used = std::min(rest.find(';'), rest.size());
      parsed = std::string(trimBlanks(rest.substr(0, used)));
    }
    if (boost::beast::iequals(key, name)) return parsed;
    const size_t next = rest.find(';', used);
    if (next == std::string_view::npos) return std::nullopt;
    // The remaining text now begins with its semicolon, hence index 0 for the next round.
    value = rest.substr(next);
    semicolon = 0;
  }
  return std::nullopt;
}

// One line of `text` from `pos`: the line without its end, and where the next line starts.
std::pair<std::string_view, size_t> nextLine(std::string_view text, size_t pos) {
  const size_t newline = text.find('\n', pos);
  // A last line without a newline is returned whole, and the next position is the end of the text,
  // which the callers' `pos >= body.size()` checks catch.
  if (newline == std::string_view::npos) return {text.substr(pos), text.size()};
  std::string_view line = text.substr(pos, newline - pos);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return {line, newline + 1};
}

}  // namespace

Result<std::string> multipartBoundary(std::string_view contentType) {
  std::optional<std::string> boundary = headerParameter(contentType, "boundary");
  if (!boundary || boundary->empty()) return Error{"multipart: no boundary"};
  if (boundary->size() > kMaxBoundary) return Error{"multipart: boundary too long"};
  return std::move(*boundary);
}

Result<std::vector<FormField>> multipartFields(std::string_view contentType,
                                               std::string_view body) {
  Result<std::string> boundary = multipartBoundary(contentType);
  if (!boundary.ok()) return boundary.error();
  const std::string delimiter = "--" + boundary.value();

  // The first delimiter opens a line; what stands before it is a preamble.
  size_t pos = 0;
  for (;;) {
    if (pos >= body.size()) return Error{"multipart: no opening delimiter"};
    auto [line, next] = nextLine(body, pos);
    pos = next;
    if (trimBlanks(line) == delimiter) break;
  }

  std::vector<FormField> fields;
  for (;;) {
    std::optional<std::string> name;
    bool upload = false;
    for (;;) {
      if (pos >= body.size()) return Error{"multipart: a part has no header end"};
      auto [line, next] = nextLine(body, pos);
      pos = next;
      // The blank line ends the headers; `pos` is then the first byte of the content.
      if (line.empty()) break;
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      if (!boost::beast::iequals(trimBlanks(line.substr(0, colon)), "Content-Disposition"))
        continue;
      const std::string_view disposition = line.substr(colon + 1);
      name = headerParameter(disposition, "name");
      // Presence alone decides: filename="" still marks an upload.
      upload = headerParameter(disposition, "filename").has_value();
    }
    // The content ends at the line end before the next delimiter line: the delimiter at the
    // start of a line, followed by "--" (the last one) or by nothing but blanks.
    size_t end = pos;
    bool last = false;
    size_t next = 0;
    for (;; end += delimiter.size()) {
      end = body.find(delimiter, end);
      if (end == std::string_view::npos) return Error{"multipart: no closing delimiter"};
      // At `pos` itself the content is empty and the blank header line precedes the delimiter, so
      // no newline check is needed; elsewhere the delimiter must open a line.
      if (end != pos && body[end - 1] != '\n') continue;
      const size_t after = end + delimiter.size();
      last = body.substr(after, 2) == "--";
      const auto [rest, following] = nextLine(body, after);
      // With boundary X, a content line "--XY" leaves "Y" as the rest and the search goes on,
      // while "--X" and "--X--" end the part.
      if (last || trimBlanks(rest).empty()) {
        next = following;
        break;
      }
    }
    std::string_view content = body.substr(pos, end - pos);
    // One line end belongs to the delimiter, not to the content: "hi\n\r\n" before it gives
    // "hi\n".
    if (!content.empty() && content.back() == '\n') content.remove_suffix(1);
    if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
    if (name && !upload) fields.push_back({std::move(*name), std::string(content)});
    // Whatever follows the last delimiter is ignored.
    if (last) return fields;
    pos = next;
  }
}

}  // namespace solbrane
