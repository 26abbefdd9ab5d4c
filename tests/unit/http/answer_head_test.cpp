/*
 * Holds the hand-written answer header to the exact bytes that Beast's own serializer produces.
 * Each answer is prepared once and then written both ways, so field order, repeated fields, the
 * HTTP version and the reason phrase must all agree.
 */
#include "http/answer_head.h"

#include <string>

#include <gtest/gtest.h>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>

namespace solbrane {
namespace {

namespace http = boost::beast::http;

// What the generic serializer sends for the header of `answer`.
std::string serializedHead(HttpResponse& answer) {
  http::response_serializer<http::string_body> serializer(answer);
  // Makes the serializer stop after the header, so that no body bytes get into head.
  serializer.split(true);
  std::string head;
  boost::beast::error_code ec;
  while (!serializer.is_header_done()) {
    serializer.next(ec, [&](boost::beast::error_code&, const auto& buffers) {
      head += boost::beast::buffers_to_string(buffers);
      // The serializer moves on only when told what was used; without this the loop would not end.
      serializer.consume(boost::beast::buffer_bytes(buffers));
    });
  }
  return head;
}

TEST(AnswerHead, IsWhatTheGenericSerializerSends) {
  struct Case {
    const char* what;
    HttpResponse answer;
  };
  HttpResponse ok = makeAnswer(HttpStatus::ok, kJsonType, R"({"a":1})");
  ok.set(http::field::cache_control, "no-store");
  ok.insert("X-Custom", "two words");
  ok.insert("X-Custom", "repeated");
  HttpResponse old{HttpStatus::not_found, 10};
  old.keep_alive(true);
  HttpResponse reason{HttpStatus::service_unavailable, 11};
  reason.reason("Busy Now");
  reason.set(http::field::retry_after, "5");
  HttpResponse empty{HttpStatus::no_content, 11};
  HttpResponse unusual{static_cast<HttpStatus>(299), 11};
  Case cases[] = {{"fields in order, repeats kept", ok},
                  {"HTTP/1.0 keep-alive", old},
                  {"reason of its own", reason},
                  {"no fields", empty},
                  {"status without a reason", unusual}};
  for (Case& c : cases) {
    // Sets the length fields before either writer runs, so both see the same answer.
    c.answer.prepare_payload();
    // Text already in the buffer must survive, as the header is appended to it.
    std::string head = "kept";
    appendAnswerHead(head, c.answer);
    EXPECT_EQ(head, "kept" + serializedHead(c.answer)) << c.what;
  }
}

}  // namespace
}  // namespace solbrane
