/*
 * Tests reading form fields from a multipart body. The boundary is first taken from the content
 * type, then used to split the body into parts, of which only those without a file name are
 * returned. Broken input must give an error, not a partial list of fields.
 */
#include "http/multipart.h"

#include <gtest/gtest.h>

namespace solbrane {
namespace {

// Turns fields into plain pairs, so that a whole list, its order included, is compared at once.
std::vector<std::pair<std::string, std::string>> pairsOf(const std::vector<FormField>& fields) {
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(fields.size());
  for (const auto& field : fields) pairs.emplace_back(field.name, field.value);
  return pairs;
}

TEST(MultipartTest, BoundaryFromTheContentType) {
  struct Case {
    const char* contentType;
    const char* boundary;  // null: refused
  };
  // The parameter name matches in any case, and a quoted value may hold blanks and semicolons. A
  // missing, empty, unclosed or overlong boundary is refused.
  const Case cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"multipart/form-data;boundary=\"a b;c\"", "a b;c"},
      {"multipart/form-data; charset=utf-8; BOUNDARY=x-1", "x-1"},
      {"multipart/form-data", nullptr},
      {"multipart/form-data; boundary=", nullptr},
      {"multipart/form-data; boundary=\"open", nullptr},
      {"multipart/form-data; "
       "boundary=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
       nullptr},
  };
  for (const Case& c : cases) {
    const Result<std::string> boundary = multipartBoundary(c.contentType);
    if (c.boundary == nullptr) {
      EXPECT_FALSE(boundary.ok()) << c.contentType;
    } else {
      // Stops the test here on failure, since value() below needs a result that is ok.
      ASSERT_TRUE(boundary.ok()) << c.contentType;
      EXPECT_EQ(boundary.value(), c.boundary);
    }
  }
}

TEST(MultipartTest, FieldsInOrderWithoutUploads) {
  const std::string type = "multipart/form-data; boundary=XyZ";
  // Text before the first delimiter is skipped, and header names match in any case. The password
  // holds a line that starts with --XyZ but goes on with other text, so it stays in the value. The
  // line break just before a real delimiter belongs to the delimiter, which is why "empty" has no
  // bytes.
  const std::string body =
      "preamble\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"username\"\r\n\r\n"
      "admin\r\n"
      "--XyZ\r\n"
      "content-disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\n"
      "not a field\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"password\"\r\n\r\n"
      "line one\r\n--XyZnot a delimiter\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"empty\"\r\n\r\n"
      "\r\n"
      "--XyZ--\r\n";
  const auto fields = multipartFields(type, body);
  ASSERT_TRUE(fields.ok()) << fields.error().text;
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"username", "admin"}, {"password", "line one\r\n--XyZnot a delimiter"}, {"empty", ""}};
  EXPECT_EQ(pairsOf(fields.value()), expected);
}

TEST(MultipartTest, BareLineFeedsAreAccepted) {
  // Also shows an unquoted name, and a closing delimiter with no line end after it.
  const auto fields = multipartFields("multipart/form-data; boundary=b",
                                      "--b\nContent-Disposition: form-data; name=a\n\n1\n--b--");
  ASSERT_TRUE(fields.ok());
  EXPECT_EQ(pairsOf(fields.value()),
            (std::vector<std::pair<std::string, std::string>>{{"a", "1"}}));
}

TEST(MultipartTest, MalformedBodiesAreRefused) {
  const std::string type = "multipart/form-data; boundary=b";
  // In the last row --bb only begins like the boundary, so the part is never closed.
  for (const char* body : {
           "",
           "--b--\r\n",  // no part at all
           "--other\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--other--",
           "--b\r\nContent-Disposition: form-data; name=a\r\n",       // no header end
           "--b\r\nContent-Disposition: form-data; name=a\r\n\r\n1",  // never closed
           "--b junk\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--b--",
           "--b\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--bb\r\n",  // no delimiter
       }) {
    EXPECT_FALSE(multipartFields(type, body).ok()) << body;
  }
}

}  // namespace
}  // namespace solbrane
