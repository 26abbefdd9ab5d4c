#include "api/user_routes.h"

#include <gtest/gtest.h>

namespace solbrane {
namespace {

TEST(UserRequestBody, ReadsTheFieldsOfAnObject) {
  const Result<UserRequestBody> body =
      readUserRequestBody(R"({"name":"ann","group":"viewer","password":"pw","enabled":"true",)"
                          R"("email":"a@b.c","fullName":"Ann \"A\" Lee","extra":1})");
  ASSERT_TRUE(body.ok()) << body.error().text;
  EXPECT_EQ(body.value().name, "ann");
  EXPECT_EQ(body.value().fullName, "Ann \"A\" Lee");
  EXPECT_EQ(body.value().email, "a@b.c");
  // Optional fields may be missing.
  EXPECT_TRUE(
      readUserRequestBody(R"({"name":"ann","group":"viewer","password":"pw","enabled":"false"})")
          .ok());
}

TEST(UserRequestBody, RefusesWhatIsNotARecordWithItsRequiredFields) {
  const struct {
    const char* body;
    const char* error;
  } cases[] = {
      {R"({"group":"viewer","password":"pw","enabled":"true"})", R"(the field "name" is required)"},
      {R"({"name":"","group":"viewer","password":"pw","enabled":"true"})",
       R"(the field "name" is required)"},
      {R"({"name":"ann","group":"viewer","password":"pw"})", R"(the field "enabled" is required)"},
      {R"({"name":"ann","group":"viewer","password":null,"enabled":"true"})",
       R"(the field "password" is required)"},
      {R"({"name":"ann","group":"viewer","password":"pw","enabled":true})", nullptr},
      {"", nullptr},
      {"null", R"(the field "name" is required)"},
      {"[]", nullptr},
      {"{", nullptr},
  };
  for (const auto& c : cases) {
    const Result<UserRequestBody> body = readUserRequestBody(c.body);
    ASSERT_FALSE(body.ok()) << c.body;
    if (c.error != nullptr) {
      EXPECT_EQ(body.error().text, c.error) << c.body;
    }
  }
}

}  // namespace
}  // namespace solbrane
