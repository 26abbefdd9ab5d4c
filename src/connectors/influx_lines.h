// The InfluxDB line-protocol lines of each kind of result, and the texts of the requests that
// carry them. Pure functions: both server generations write exactly these lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "connectors/result_view.h"

namespace solbrane {

// The measurement prefix: a backslash before every comma and space.
std::string influxMeasurement(std::string_view text);
// A tag value: a backslash before every comma, equals sign and space.
std::string influxTagValue(std::string_view text);
// The inside of a quoted string field: a backslash before every double quote and backslash.
std::string influxStringField(std::string_view text);

// The lines of one result, in the order they are written, without their line feeds. A line
// whose bare number is not a JSON number, or one of whose texts holds a carriage return or a
// line feed, is left out; the others stay.
//
// Scenario: the summary, one line per transaction, one per page-timing entry (FCP, PLT, DI, NL).
std::vector<std::string> influxScenarioLines(const ResultView& view);
// URL and API: the summary and the five phases.
std::vector<std::string> influxObjLines(const ResultView& view);
// TCP, database and DNS look-up: the summary and the response time with two decimals.
std::vector<std::string> influxTcpLines(const ResultView& view);
// Ping: the summary and the six statistics.
std::vector<std::string> influxPingLines(const ResultView& view);
// Application: one line, with neither location nor response time.
std::vector<std::string> influxAppLines(const ResultView& view);
// The lines of a shape.
std::vector<std::string> influxLines(Shape shape, const ResultView& view);

// The body of a 1.x write: every line followed by one line feed.
std::string influxBody(const std::vector<std::string>& lines);

// Query-string and form escaping: letters, digits and "-._~" kept, a space as "+", every other
// byte as %XX.
std::string influxQueryEscape(std::string_view text);

// A database name as a statement identifier: unchanged when made of ASCII letters, digits and
// underscores and not starting with a digit; otherwise double-quoted with backslash and double
// quote escaped.
std::string influxIdentifier(std::string_view name);

// The form body that creates the database `name`: "q=CREATE+DATABASE+<identifier>".
std::string influxCreateDatabaseBody(std::string_view name);

}  // namespace solbrane
