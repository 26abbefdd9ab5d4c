#include "connectors/influx_lines.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sample_result.h"

namespace solbrane {
namespace {

const std::vector<std::string> kPhases = {"12", "3.5", "0", "1e2", "-0.25"};
const std::vector<std::string> kPing = {"0.4", "9", "1.25", "0.5", "0", "0"};

SampleResult tcpResult() {
  SampleResult r;
  r.monType = "tcp";
  r.record.Name = "db check";
  r.record.Last = "2023-11-14 22:13:20";
  r.timeSent = "2023-11-14 22:13:21";
  r.record.Status = "OK";
  r.record.Location = "Site A";
  r.record.Msg = "said \"no\"\nthen left";  // never written: cannot spoil a line
  r.record.TimestampEpoch = 1700000000000;  // ms, written in ns
  r.record.Value = 12.5;
  return r;
}

SampleResult withKind(SampleResult r, std::string monType, double value = 1234.5) {
  r.monType = std::move(monType);
  r.record.Value = value;
  return r;
}

struct LinesCase {
  const char* name;
  std::function<std::vector<std::string>()> build;
  std::vector<std::string> expected;
};

TEST(InfluxLines, EveryKindWritesItsLinesByteForByte) {
  const std::vector<LinesCase> cases = {
      {"tcp: names with spaces, 12.5 in six and two decimals, ns time stamp",
       [] { return influxTcpLines(tcpResult().view()); },
       {R"(tcpResponseTime,name=db\ check,type=tcp,status=OK,location=Site\ A responseTime=12.500000,status="OK" 1700000000000000000)",
        R"(tcpDetailedResponseTime,name=db\ check,status=OK,location=Site\ A ResponseTime=12.50 1700000000000000000)"}},
      {"database results are measured under the database's name",
       [] { return influxTcpLines(withKind(tcpResult(), "pg").view()); },
       {R"(pgResponseTime,name=db\ check,type=pg,status=OK,location=Site\ A responseTime=1234.500000,status="OK" 1700000000000000000)",
        R"(pgDetailedResponseTime,name=db\ check,status=OK,location=Site\ A ResponseTime=1234.50 1700000000000000000)"}},
      {"a measurement prefix escapes comma and space, its tag also the equals sign",
       [] { return influxTcpLines(withKind(tcpResult(), "my db,x=1").view()); },
       {R"(my\ db\,x=1ResponseTime,name=db\ check,type=my\ db\,x\=1,status=OK,location=Site\ A responseTime=1234.500000,status="OK" 1700000000000000000)",
        R"(my\ db\,x=1DetailedResponseTime,name=db\ check,status=OK,location=Site\ A ResponseTime=1234.50 1700000000000000000)"}},
      {"dns look-up uses the same two lines",
       [] { return influxTcpLines(withKind(tcpResult(), "nslookup", 0.004).view()); },
       {R"(nslookupResponseTime,name=db\ check,type=nslookup,status=OK,location=Site\ A responseTime=0.004000,status="OK" 1700000000000000000)",
        R"(nslookupDetailedResponseTime,name=db\ check,status=OK,location=Site\ A ResponseTime=0.00 1700000000000000000)"}},
      {"url: the five phases as bare numbers",
       [] { return influxObjLines(withPhases(withKind(tcpResult(), "url"), kPhases).view()); },
       {R"(urlResponseTime,name=db\ check,type=url,status=OK,location=Site\ A responseTime=1234.500000,status="OK" 1700000000000000000)",
        R"(urlDetailedResponseTime,name=db\ check,status=OK,location=Site\ A DNSLookup=12,TCPConnTime=3.5,TLSHandshake=0,ServerTime=1e2,ResponseTime=-0.25 1700000000000000000)"}},
      {"url: an empty phase leaves the detail line out",
       [] {
         SampleResult r = withPhases(withKind(tcpResult(), "api"), kPhases);
         r.record.DNSLookup.clear();
         return influxObjLines(r.view());
       },
       {R"(apiResponseTime,name=db\ check,type=api,status=OK,location=Site\ A responseTime=1234.500000,status="OK" 1700000000000000000)"}},
      {"ping: six statistics, then the value with two decimals",
       [] { return influxPingLines(withPing(withKind(tcpResult(), "ping"), kPing).view()); },
       {R"(pingResponseTime,name=db\ check,type=ping,status=OK,location=Site\ A responseTime=1234.500000,status="OK" 1700000000000000000)",
        R"(pingDetailedResponseTime,name=db\ check,status=OK,location=Site\ A BestTime=0.4,WorstTime=9,AvgJitter=1.25,StdDevJitter=0.5,CountFailures=0,DropRate=0,ResponseTime=1234.50 1700000000000000000)"}},
      {"ping: a statistic that is not a JSON number leaves the detail line out",
       [] {
         SampleResult r = withPing(withKind(tcpResult(), "ping"), kPing);
         r.record.DropRate = "0%";
         return influxPingLines(r.view());
       },
       {R"(pingResponseTime,name=db\ check,type=ping,status=OK,location=Site\ A responseTime=1234.500000,status="OK" 1700000000000000000)"}},
      {"application: no location, no response time",
       [] { return influxAppLines(withKind(tcpResult(), "app").view()); },
       {R"(appResponseTime,name=db\ check,type=app,status=OK status="OK" 1700000000000000000)"}},
      {"a status with quote and backslash: unchanged as a tag, escaped as the field",
       [] {
         SampleResult r = withKind(tcpResult(), "app");
         r.record.Status = R"(Fail "x\y")";
         return influxAppLines(r.view());
       },
       {R"(appResponseTime,name=db\ check,type=app,status=Fail\ "x\y" status="Fail \"x\\y\"" 1700000000000000000)"}},
      {"a line break in the location leaves out every line that carries it",
       [] {
         SampleResult r = tcpResult();
         r.record.Location = "Site\nA";
         return influxTcpLines(r.view());
       },
       {}},
      {"a carriage return in the status leaves out the application line",
       [] {
         SampleResult r = withKind(tcpResult(), "app");
         r.record.Status = "OK\r";
         return influxAppLines(r.view());
       },
       {}},
  };
  for (const LinesCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.build(), c.expected);
  }
}

TEST(InfluxLines, AScenarioWritesSummaryTransactionsAndPageTimingsInMapOrder) {
  SampleResult r = withKind(tcpResult(), "monitor");
  r.record.Name = "Login, then=search";
  r.record.Status = "KO";
  r.record.Location = "Paris La Defense";
  SampleResult s = r;
  s.record.Transactions = NumberMap{{"step 1", 1234.5}, {"bad\rname", 1}, {"step=2", 0.25}};
  s.record.FCP = TextMap{{"home", "1523"}, {"empty", ""}};
  s.record.PLT = TextMap{{"home", "1.5e3"}};
  s.record.DI = TextMap{{"home", "01"}, {"cart", "-0"}};
  s.record.NL = TextMap{{"home", "NaN"}, {"cart", "0.5"}};

  const std::string tags = R"(name=Login\,\ then\=search,status=KO,location=Paris\ La\ Defense)";
  const std::string stamp = " 1700000000000000000";
  const std::vector<std::string> expected = {
      R"(ScenarioResponseTime,name=Login\,\ then\=search,type=scenario,status=KO,location=Paris\ La\ Defense responseTime=1234.500000,status="KO")" +
          stamp,
      "ScenarioTransResponseTime," + tags + R"(,transactionName=step\ 1 responseTime=1234.500000)" +
          stamp,
      "ScenarioTransResponseTime," + tags + R"(,transactionName=step\=2 responseTime=0.250000)" +
          stamp,
      "ScenarioFCPResponseTime," + tags + ",transactionName=home responseTime=1523" + stamp,
      "ScenarioPLTResponseTime," + tags + ",transactionName=home responseTime=1.5e3" + stamp,
      "ScenarioDIResponseTime," + tags + ",transactionName=cart responseTime=-0" + stamp,
      "ScenarioNLResponseTime," + tags + ",transactionName=cart responseTime=0.5" + stamp,
  };
  EXPECT_EQ(influxScenarioLines(s.view()), expected);

  EXPECT_EQ(influxScenarioLines(r.view()), std::vector<std::string>{expected.front()});
}

TEST(InfluxLines, ABodyEndsEveryLineWithALineFeed) {
  EXPECT_EQ(influxBody({"a 1 1", "b 2 2"}), "a 1 1\nb 2 2\n");
  EXPECT_EQ(influxBody({}), "");
}

TEST(InfluxLines, DatabaseNamesAreQuotedOnlyWhenTheyMustBe) {
  const struct {
    const char* name;
    const char* identifier;
    const char* body;
  } cases[] = {
      {"solbrane", "solbrane", "q=CREATE+DATABASE+solbrane"},
      {"_Kestrova_2", "_Kestrova_2", "q=CREATE+DATABASE+_Kestrova_2"},
      {"2023db", R"("2023db")", "q=CREATE+DATABASE+%222023db%22"},
      {"my db", R"("my db")", "q=CREATE+DATABASE+%22my+db%22"},
      {R"(a"b\c)", R"("a\"b\\c")", "q=CREATE+DATABASE+%22a%5C%22b%5C%5Cc%22"},
      {"base-é", "\"base-é\"", "q=CREATE+DATABASE+%22base-%C3%A9%22"},
      {"", R"("")", "q=CREATE+DATABASE+%22%22"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(influxIdentifier(c.name), c.identifier);
    EXPECT_EQ(influxCreateDatabaseBody(c.name), c.body);
  }
}

TEST(InfluxLines, QueryEscapingKeepsOnlyUnreservedBytes) {
  EXPECT_EQ(influxQueryEscape("solbrane_db-1.x~"), "solbrane_db-1.x~");
  EXPECT_EQ(influxQueryEscape("a b&c=d/e?f#g+h%"), "a+b%26c%3Dd%2Fe%3Ff%23g%2Bh%25");
}

}  // namespace
}  // namespace solbrane
