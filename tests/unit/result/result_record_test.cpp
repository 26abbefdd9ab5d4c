#include "result/result_record.h"

#include <gtest/gtest.h>

#include "core/json_fields.h"
#include "json_texts.h"

namespace solbrane {
namespace {

TEST(ResultRecord, DecodesEveryKeyWithItsExactName) {
  const auto record = decodeResultRecord(R"({
    "name":"Home","last":"2023-11-14 09:05","timestampEpoch":1700000000000,"status":"OK",
    "location":"Paris North Gate","transactions":{"login":1.5,"search":2},
    "fcp":{"login":"1523"},"plt":{},"value":1234.5,"ttl":"3","msg":"said \"hi\"\n",
    "1.BestTime":"1","2.WorstTime":"2","3.AvgJitter":"3","4.StdDevJitter":"4",
    "5.CountFailures":"5","6.DropRate":"6","1.DNSLookup":"a","2.TCPConnTime":"b",
    "3.TLSHandshake":"c","4.ServerTime":"d","5.ResponseTime":"e","1.Timer Wait":"f",
    "2.Lock Time":"g","3.CPU Time":"h","1.Elapsed Time":"i","1.Wait Time":"j","2.CPU Time":"k",
    "extra":{"kept":"in the stored copy only"}})");
  ASSERT_TRUE(record.ok()) << record.error().text;
  const data2solbraneStruct& r = record.value();
  EXPECT_EQ(r.Name, "Home");
  EXPECT_EQ(r.TimestampEpoch, 1700000000000);
  EXPECT_EQ(r.Location, "Paris North Gate");
  ASSERT_TRUE(r.Transactions.has_value());
  EXPECT_EQ(*r.Transactions, (NumberMap{{"login", 1.5}, {"search", 2}}));
  EXPECT_EQ(*r.FCP, (TextMap{{"login", "1523"}}));
  ASSERT_TRUE(r.PLT.has_value());  // present and empty
  EXPECT_TRUE(r.PLT->empty());
  EXPECT_FALSE(r.DI.has_value());  // absent
  EXPECT_EQ(r.Value, 1234.5);
  EXPECT_EQ(r.TTL, "3");
  EXPECT_EQ(r.Msg, "said \"hi\"\n");
  EXPECT_EQ(r.DropRate, "6");
  EXPECT_EQ(r.ResponseTime, "e");
  EXPECT_EQ(r.TimerWait, "f");
  EXPECT_EQ(r.CPUTime, "h");
  EXPECT_EQ(r.CPUTime2, "k");
}

TEST(ResultRecord, MatchesExactlyFirstThenWithoutCase) {
  struct Case {
    const char* body;
    const char* name;
  };
  const Case cases[] = {
      {R"({"Name":"a"})", "a"},
      {R"({"NAME":"a","name":"b"})", "b"},
      {R"({"name":"b","NAME":"a"})", "a"},  // the later key wins
      {R"({"name":null})", ""},
      {"null", ""},
  };
  for (const Case& c : cases) {
    const auto record = decodeResultRecord(c.body);
    ASSERT_TRUE(record.ok()) << c.body;
    EXPECT_EQ(record.value().Name, c.name) << c.body;
  }
  EXPECT_EQ(decodeResultRecord(R"({"1.bESTtIME":"7"})").value().BestTime, "7");
  // Folding may change the length: the long s and the Kelvin sign fold to ASCII letters.
  EXPECT_EQ(decodeResultRecord("{\"\xc5\xbftatus\":\"OK\"}").value().Status, "OK");
  EXPECT_EQ(decodeResultRecord("{\"2.Loc\xe2\x84\xaa time\":\"3\"}").value().LockTime, "3");
  EXPECT_FALSE(decodeResultRecord(R"({"transactions":null})").value().Transactions.has_value());
}

TEST(ResultRecord, AWrongTypeForAnyKnownKeyFailsTheWholeRecord) {
  const char* refused[] = {
      R"({"timestampEpoch":1.5})",
      R"({"timestampEpoch":1e3})",
      R"({"timestampEpoch":"1700000000000"})",
      R"({"timestampEpoch":9223372036854775808})",
      R"({"value":"1234.5"})",
      R"({"ttl":3})",
      R"({"2.Lock Time":1})",
      R"({"name":1})",
      R"({"transactions":{"login":"1.5"}})",
      R"({"transactions":[1]})",
      R"({"fcp":{"login":1523}})",
      R"({"nl":"x"})",
      R"([])",
      R"({"name":"a"} trailing)",
      "",
      R"({"name":"a")",
  };
  for (const char* body : refused) {
    const auto record = decodeResultRecord(body);
    EXPECT_FALSE(record.ok()) << body;
    if (!record.ok()) {
      EXPECT_FALSE(record.error().text.empty()) << body;
    }
  }
  const char* accepted[] = {
      R"({"timestampEpoch":-5,"value":2})",
      R"({"value":1e-7})",
      R"({"unknown":[1,{"a":2}]})",
      R"({})",
  };
  for (const char* body : accepted) EXPECT_TRUE(decodeResultRecord(body).ok()) << body;
}

TEST(ResultRecord, AwkwardTextsAndDeepUnknownKeysAreAccepted) {
  for (const JsonText& text : awkwardTexts()) {
    const std::string body = R"({"name":)" + text.literal + R"(,"transactions":{)" + text.literal +
                             R"(:1},"fcp":{"a":)" + text.literal + "}}";
    const auto record = decodeResultRecord(body);
    ASSERT_TRUE(record.ok()) << body << ": " << record.error().text;
    EXPECT_EQ(record.value().Name, text.decoded) << body;
    EXPECT_EQ(record.value().Transactions->front().first, text.decoded) << body;
    EXPECT_EQ(record.value().FCP->front().second, text.decoded) << body;
  }
  for (const int depth : {33, 1'000, static_cast<int>(kJsonMaxDepth) - 1}) {
    const auto record = decodeResultRecord(R"({"name":"deep","extra":)" + nestedJson(depth) + "}");
    ASSERT_TRUE(record.ok()) << depth << ": " << record.error().text;
    EXPECT_EQ(record.value().Name, "deep");
  }
  EXPECT_FALSE(decodeResultRecord(R"({"extra":)" + nestedJson(kJsonMaxDepth) + "}").ok());
  EXPECT_FALSE(decodeResultRecord(std::string(100'000, '[') + std::string(100'000, ']')).ok());
}

TEST(ResultRecord, ANumberPastTheRangeOfADoubleFailsTheRecord) {
  for (const char* body :
       {R"({"value":1e400})", R"({"value":-1e400})", R"({"transactions":{"a":1,"b":1e400}})"}) {
    const auto record = decodeResultRecord(body);
    ASSERT_FALSE(record.ok()) << body;
    EXPECT_NE(record.error().text.find("out of the range of a 64-bit float"), std::string::npos)
        << record.error().text;
  }
  EXPECT_NE(
      decodeResultRecord(R"({"transactions":{"b":1e400}})").error().text.find("\"transactions.b\""),
      std::string::npos);
  EXPECT_TRUE(decodeResultRecord(R"({"value":1.7976931348623157e308,"other":1e400})").ok());
}

}  // namespace
}  // namespace solbrane
