// Text fields of multipart/form-data bodies, as browsers and command-line clients send forms.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace solbrane {

struct FormField {
  std::string name;
  std::string value;
};

// The boundary parameter of a multipart Content-Type value ("multipart/form-data; boundary=x",
// quoted or not); an error when it is missing or longer than the 70 characters allowed.
Result<std::string> multipartBoundary(std::string_view contentType);

// The text fields of a multipart/form-data body in their order; parts that carry a file name
// are uploads, not fields, and are left out. Lines may end in CRLF or LF alone. An error when
// the body has no opening or no closing delimiter, or a part has no header end.
Result<std::vector<FormField>> multipartFields(std::string_view contentType, std::string_view body);

}  // namespace solbrane
