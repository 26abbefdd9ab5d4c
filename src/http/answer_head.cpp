/*
 * Writes the head of an answer straight into the caller's buffer, behind whatever it already
 * holds. The body is left to the caller.
 */
#include "http/answer_head.h"

namespace solbrane {

void appendAnswerHead(std::string& out, const HttpResponse& answer) {
  constexpr unsigned kTen = 10;
  constexpr unsigned kHundred = 100;
  const unsigned version = answer.version();
  const unsigned code = answer.result_int();
  // The digits are computed in place: version 11 gives "1.1", and code 404 gives 4, 40 % 10 = 0
  // and 4. This needs a version below 100 and a code of at most three digits. The array has no
  // terminating zero, so its sizeof is exactly the 13 bytes to send.
  const char statusLine[] = {'H',
                             'T',
                             'T',
                             'P',
                             '/',
                             static_cast<char>('0' + version / kTen),
                             '.',
                             static_cast<char>('0' + version % kTen),
                             ' ',
                             static_cast<char>('0' + code / kHundred),
                             static_cast<char>('0' + (code / kTen) % kTen),
                             static_cast<char>('0' + code % kTen),
                             ' '};
  out.append(statusLine, sizeof statusLine);
  const auto reason = answer.reason();
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& field : answer) {
    const auto name = field.name_string();
    const auto value = field.value();
    out.append(name.data(), name.size());
    out += ": ";
    out.append(value.data(), value.size());
    out += "\r\n";
  }
  out += "\r\n";
}

}  // namespace solbrane
