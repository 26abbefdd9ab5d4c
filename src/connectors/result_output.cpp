/*
 * Maps each Output value to the object that sends results to that service, so callers work through
 * the ResultOutput interface alone; a new Output needs its own case here, or it would fall to
 * Canopsis.
 */
#include "connectors/result_output.h"

#include "connectors/canopsis.h"
#include "connectors/elastic.h"
#include "connectors/influx.h"
#include "connectors/splunk.h"

namespace solbrane {

const ResultOutput& resultOutput(Output output) {
  switch (output) {
    case Output::kInfluxDB1:
      return influxDB1Output();
    case Output::kInfluxDB2:
      return influxDB2Output();
    case Output::kSplunk:
      return splunkOutput();
    case Output::kElastic:
      return elasticOutput();
    case Output::kCanopsis:
      return canopsisOutput();
  }
  return canopsisOutput();  // not reached: every Output is listed above
}

}  // namespace solbrane
