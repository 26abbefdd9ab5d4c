// The two answer forms: JSON values and text.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "core/json_text.h"
#include "http/message.h"

namespace solbrane {

// JSON text with object keys in ascending order and <, > and & written as \u003c, \u003e and
// \u0026, as every JSON answer of the API is written.
std::string answerJson(const boost::json::value& value);

// A JSON answer ("application/json; charset=utf-8").
HttpResponse jsonAnswer(HttpStatus status, const boost::json::value& value);

// A text answer ("text/plain; charset=utf-8"), body unchanged.
HttpResponse textAnswer(HttpStatus status, std::string body);

// A JSON answer (200) whose body is `text` as one JSON string, written directly: no tree copies
// a long text once more.
HttpResponse jsonStringAnswer(std::string_view text);

// {"code":N,"message":"M"} as a JSON answer.
HttpResponse codeMessageJson(HttpStatus status, std::string_view message);

// The text {"code":N,"message":"M"} (keys in that order, M JSON-escaped) as a text answer.
HttpResponse codeMessageText(HttpStatus status, int code, std::string_view message);

// The Content-Disposition value that offers a download to be saved as `fileName`:
// attachment; filename="..." with the name quoted (" and \ escaped with a backslash), so that
// no character of the name can add a parameter. A name with non-ASCII bytes gets an ASCII
// fallback there ("_" for each other character) and itself as filename*=UTF-8''<%XX-encoded>
// (an invalid UTF-8 byte as U+FFFD), which user agents prefer. Precondition: `fileName` holds
// no control characters (header values cannot carry them).
std::string attachmentDisposition(std::string_view fileName);

}  // namespace solbrane
