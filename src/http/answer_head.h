// The status line and header fields of an answer as they go on the wire.
#pragma once

#include <string>

#include "http/message.h"

namespace solbrane {

// Appends "HTTP/x.y NNN reason\r\n", each field as "Name: value\r\n" in the answer's order, and
// the empty line that ends the header: the bytes the generic serializer would send, built in
// one pass into a buffer the connection reuses.
void appendAnswerHead(std::string& out, const HttpResponse& answer);

}  // namespace solbrane
