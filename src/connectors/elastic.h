// Elasticsearch bulk output: every result becomes one or more documents of the "kestrova" index,
// sent in one request to <elastichttpMode><elasticEndPoint>/kestrova/_doc/_bulk with the applied
// Elasticsearch credentials; 200 and 201 are success.
#pragma once

#include <string>
#include <string_view>

#include "connectors/result_output.h"

namespace solbrane {

// The index's mapping: the millisecond time stamp is read as a date.
inline constexpr std::string_view kKestrovaMapping =
    R"({"mappings":{"properties":{"timestampCreated":{"type":"date"}}}})";

// Bulk bodies: an action line, then a document line, each ended by a line feed. Time stamps are
// in milliseconds.

// The summary, one document per transaction, then one per page-timing entry that is a number.
std::string elasticScenarioBody(const ResultView& view);
// URL and API results: the summary, then the five phases under the same identity.
std::string elasticHttpBody(const ResultView& view);
// TCP, database and DNS look-up results: the summary, then the response time under the same
// identity.
std::string elasticResponseTimeBody(const ResultView& view);
// Ping results: the summary, then the statistics under the same identity.
std::string elasticPingBody(const ResultView& view);
// Application results: one document, without location or response time.
std::string elasticAppBody(const ResultView& view);
// The body of a shape.
std::string elasticBody(Shape shape, const ResultView& view);

// Enabled by `elasticEnabled` "true".
const ResultOutput& elasticOutput();

// Creates the "kestrova" index with its mapping at the end point and with the credentials of
// `settings`, in the background; the answer is not examined.
void createIndexKestrova(const AppliedSettings& settings, DeliveryEngine& deliveries);

}  // namespace solbrane
