/*
 * Answers reads of the store: whole buckets, named keys, and values that contain a pattern. A
 * handler describes its read in a ReadPlan, which passes refusedRead (rights and store name) and
 * budgetedRead (a share of the answer budget) before the query runs. guardedRead chains the two;
 * the pattern route calls them separately to check its body in between, and the routes over the
 * fixed bucket "data" put a plain administrator check in place of the first. Most answers are
 * built as strings, and a share stays with the request until its answer is written.
 */
#include "api/store_query_routes.h"

#include "api/admin_refusal.h"

#include <map>
#include <utility>
#include <variant>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value.hpp>

#include "auth/token_service.h"
#include "core/charset_text.h"
#include "core/json_fields.h"
#include "core/json_text.h"
#include "core/text.h"
#include "http/answers.h"
#include "logging/logger.h"
#include "logging/time_track.h"
#include "store/key_ops.h"
#include "store/queries.h"

namespace solbrane {
namespace json = boost::json;
namespace {

constexpr std::string_view kSolbrane = "solbrane";
constexpr std::string_view kData = "data";

// The JSON answers below are written directly rather than through a tree: the stored results
// make long texts, and a tree would copy each of them once more.
HttpResponse jsonText(std::string body) {
  return makeAnswer(HttpStatus::ok, kJsonType, std::move(body));
}

HttpResponse jsonStrings(const std::vector<std::string>& texts) {
  std::string body = "[";
  for (const std::string& text : texts) {
    // A body longer than its opening bracket already holds an element. This works for empty
    // strings too, since each adds at least its two quotes: "a" and "" give ["a",""].
    if (body.size() > 1) body += ',';
    appendJsonString(body, text);
  }
  body += ']';
  return jsonText(std::move(body));
}

HttpResponse errorText(const Error& error) {
  return textAnswer(HttpStatus::internal_server_error, error.text);
}

// What of a bucket a whole-bucket answer is made of, which sizes its share of the budget.
enum class Sizing { kNone, kKeys, kValues, kKeysAndValues };

// One route's read: where, and what it answers.
struct ReadPlan {
  // These three are views, so the text behind them must stay alive for as long as the plan is
  // used.
  std::string_view handler;  // the handler's name in log lines
  std::string_view dbname;
  std::string_view bucket;
  // Reads of named keys leave this at kNone and so take no share of the budget.
  Sizing sizing = Sizing::kNone;
};

// Estimates the answer's length from the bucket's measured extent, with one extra byte for each
// key or value. With 3 keys, 30 key bytes and 600 value bytes, kKeys gives 33, kValues 603 and
// kKeysAndValues 636. JSON quotes and escapes are not counted, so a body can be longer than this.
uint64_t answerBytes(Sizing sizing, const ReadTx::Extent& extent) {
  switch (sizing) {
    case Sizing::kNone:
      return 0;
    case Sizing::kKeys:
      return extent.keyBytes + extent.keys;
    case Sizing::kValues:
      return extent.valueBytes + extent.keys;
    case Sizing::kKeysAndValues:
      return extent.keyBytes + extent.valueBytes + 2 * extent.keys;
  }
  // Reached only by a value outside the enumeration, as every enumerator returns above.
  return 0;
}

HttpResponse busyAnswer(const RequestContext& context, std::string_view handler) {
  logger().warning("{} - [{}][{}] {}", handler, identityName(context), groupText(context),
                   kAnswerBusyMessage);
  HttpResponse answer =
      textAnswer(HttpStatus::service_unavailable, std::string(kAnswerBusyMessage));
  // Marks the refusal as temporary: the same request can succeed once other answers are written
  // and their shares come back.
  answer.set(boost::beast::http::field::retry_after, kAnswerRetryAfterSeconds);
  return answer;
}

// The rights on protected buckets and the store name (see the header): the refusal, if any.
std::optional<HttpResponse> refusedRead(const RequestContext& context, const ReadPlan& plan) {
  // The rights depend on the bucket alone, whichever store is named. They are checked before the
  // store name, so a user without rights gets the same refusal for a valid and an invalid name.
  if (isProtectedBucket(plan.bucket)) {
    if (auto refused = refusedUnlessAdmin(context, plan.handler)) return refused;
  }
  // The name can come from the request path, so it is checked before the registry is asked for
  // that store.
  if (!isValidStoreName(plan.dbname)) {
    return textAnswer(HttpStatus::bad_request, std::string(kInvalidStoreName));
  }
  return std::nullopt;
}

// `answer(expectedBytes)`, made under a share of the budget that is held until the answer has
// been written (a client slow to read it holds it that long); 503 when no share is granted.
template <typename Answer>
HttpResponse budgetedRead(const StoreQueries& queries, RequestContext& context,
                          const ReadPlan& plan, Answer answer) {
  if (plan.sizing == Sizing::kNone) return answer(0);
  // A bucket that cannot be measured is read unmeasured: its query reports the failure.
  const Result<ReadTx::Extent> extent = bucketExtent(queries.dbs, plan.dbname, plan.bucket);
  const uint64_t bytes = extent.ok() ? answerBytes(plan.sizing, extent.value()) : 0;
  AnswerBudget::Share share = queries.answers->take(bytes);
  if (!share) return busyAnswer(context, plan.handler);
  // The context takes over the share so that it outlives this call. As a local it would be given
  // back on return, while the finished body still sits in memory waiting to be sent.
  context.holdUntilWritten(std::move(share));
  // The bucket was measured in a separate call and may have changed since, so the figure is a size
  // hint for the query and not a bound.
  return answer(static_cast<size_t>(bytes));
}

// Every check of the header, then `answer`.
template <typename Answer>
HttpResponse guardedRead(const StoreQueries& queries, RequestContext& context, const ReadPlan& plan,
                         Answer answer) {
  // A refused request returns here, before its bucket is measured or a share is taken.
  if (auto refused = refusedRead(context, plan)) return std::move(*refused);
  return budgetedRead(queries, context, plan, std::move(answer));
}

// Collects the strings of a JSON array of strings: the first kMaxKeysPerRequest are kept, the
// others only counted. Anything but strings inside one array stops the parse.
class KeysHandler {
 public:
  // basic_parser takes these four limits from its handler. The largest size_t switches them off,
  // so an array that is too long is still read to its end and can be refused by its count, not as
  // a syntax error.
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  // Holds at most kMaxKeysPerRequest entries, while count goes on past them; a count above the
  // limit is how keysOfRequest sees that there were too many.
  std::vector<std::string> keys;
  std::size_t count = 0;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  // The comparison uses the depth before the increment: the outermost array sees 0 and passes, an
  // array inside it sees 1 and is refused.
  bool on_array_begin(json::error_code& ec) { return depth_++ == 0 || refuse(ec); }
  bool on_array_end(std::size_t, json::error_code&) {
    --depth_;
    return true;
  }
  // The parser may deliver one string in several pieces, for instance around an escape. They
  // gather in partial_ until on_string brings the last one; once the limit is reached they are
  // dropped, so surplus keys take no memory.
  bool on_string_part(json::string_view part, std::size_t, json::error_code& ec) {
    // Also refuses a body that is a single bare string, which arrives at depth 0.
    if (depth_ != 1) return refuse(ec);
    if (count < kMaxKeysPerRequest) partial_.append(part.data(), part.size());
    return true;
  }
  bool on_string(json::string_view last, std::size_t, json::error_code& ec) {
    if (depth_ != 1) return refuse(ec);
    // Compares the count before this string. With a limit of 3 the first three strings see 0, 1
    // and 2 and are kept; the fourth sees 3 and only raises the count.
    if (count++ < kMaxKeysPerRequest) {
      partial_.append(last.data(), last.size());
      keys.push_back(std::move(partial_));
    }
    // A moved-from string has no specified content, so it is emptied before the next string's
    // pieces are appended.
    partial_.clear();
    return true;
  }
  // basic_parser needs all of these callbacks to exist in order to compile. The ones for keys and
  // for an object's end are not reached, because the opening of the object already stops the
  // parse.
  bool on_object_begin(json::error_code& ec) { return refuse(ec); }
  bool on_object_end(std::size_t, json::error_code& ec) { return refuse(ec); }
  bool on_key_part(json::string_view, std::size_t, json::error_code& ec) { return refuse(ec); }
  bool on_key(json::string_view, std::size_t, json::error_code& ec) { return refuse(ec); }
  bool on_number_part(json::string_view, json::error_code& ec) { return refuse(ec); }
  bool on_int64(int64_t, json::string_view, json::error_code& ec) { return refuse(ec); }
  bool on_uint64(uint64_t, json::string_view, json::error_code& ec) { return refuse(ec); }
  bool on_double(double, json::string_view, json::error_code& ec) { return refuse(ec); }
  bool on_bool(bool, json::error_code& ec) { return refuse(ec); }
  bool on_null(json::error_code& ec) { return refuse(ec); }
  bool on_comment_part(json::string_view, json::error_code& ec) { return refuse(ec); }
  bool on_comment(json::string_view, json::error_code& ec) { return refuse(ec); }

 private:
  // The two go together: false tells the parser to stop, and ec is the error it then reports.
  static bool refuse(json::error_code& ec) {
    ec = json::error::syntax;
    return false;
  }
  std::size_t depth_ = 0;
  std::string partial_;
};

// The strings of a body that is a JSON array of strings, read as every JSON body is (same depth
// and byte rules, lone surrogate escapes repaired); nothing for any other body.
std::optional<KeysHandler> keysOfBody(std::string_view body) {
  json::parse_options options;
  options.max_depth = kJsonMaxDepth;
  options.allow_invalid_utf8 = true;
  const std::optional<std::string> repaired = replaceLoneSurrogateEscapes(body);
  // input may view the text owned by repaired, which must therefore live until the parse is over.
  // Without a repair the body is parsed in place.
  const std::string_view input = repaired ? std::string_view(*repaired) : body;
  json::basic_parser<KeysHandler> parser(options);
  json::error_code ec;
  // The false says that no more input follows, so a body cut short such as ["a" is an error and
  // not a wait for the rest. Text after the closing bracket fails the check below.
  const std::size_t parsed = parser.write_some(false, input.data(), input.size(), ec);
  // The handler refuses every value but strings inside one array: a whole parse is such a body.
  if (ec || parsed != input.size()) return std::nullopt;
  return std::move(parser.handler());
}

}  // namespace

bool isProtectedBucket(std::string_view bucket) {
  return bucket == "user" || bucket == "jwt" || bucket == "setting";
}

// The body goes first: if it is an array of strings, even an empty one, the query parameter is
// ignored. Any other body, an empty one included, falls back to the comma-separated parameter. An
// empty list is a valid result here, and the caller decides what to answer.
Result<std::vector<std::string>> keysOfRequest(std::string_view body,
                                               const std::optional<std::string>& keysQuery) {
  if (std::optional<KeysHandler> fromBody = keysOfBody(body)) {
    if (fromBody->count > kMaxKeysPerRequest) return Error{std::string(kTooManyKeys)};
    return std::move(fromBody->keys);
  }
  std::vector<std::string> keys;
  if (!keysQuery || keysQuery->empty()) return keys;
  const std::string_view query = *keysQuery;
  // n commas separate n + 1 keys, hence >= and not >. With a limit of 3, "a,b,c" has 2 commas and
  // passes, while "a,b,c,d" has 3 and is refused before any key is copied.
  if (static_cast<std::size_t>(std::count(query.begin(), query.end(), ',')) >= kMaxKeysPerRequest) {
    return Error{std::string(kTooManyKeys)};
  }
  std::string_view rest = query;
  while (true) {
    const std::size_t comma = rest.find(',');
    // Empty pieces are kept: "a,,b" gives "a", "" and "b", and a comma at the end adds an empty
    // key. For the last piece comma is npos, and substr then takes all that is left.
    keys.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return keys;
}

// An empty string counts as a pattern; no value is returned only when the body cannot be read, is
// not an object or ends up without a string pattern.
std::optional<std::string> patternOfBody(std::string_view body) {
  std::optional<std::string> pattern;
  const Status read = readJson(body, [&](const json::value& root) -> Status {
    if (!root.is_object()) return Error{"not an object"};
    // Keys are matched as in every decoded record: regardless of case, the later one winning.
    for (const auto& member : root.get_object()) {
      if (!equalFoldKey(member.key(), "pattern")) continue;
      if (member.value().is_string()) {
        pattern.emplace(member.value().get_string().data(), member.value().get_string().size());
      } else {
        // A later member that is not a string undoes an earlier one: {"pattern":"a","Pattern":5}
        // gives no pattern.
        pattern.reset();
      }
    }
    return success();
  });
  // The error text stops here: the caller learns only that there is no pattern and answers every
  // such body alike.
  if (!read.ok()) return std::nullopt;
  return pattern;
}

Handler handleGetAllValues(StoreQueries queries) {
  return [queries](RequestContext& context) {
    const TimeTrack timing("==> handleGetAllValues");
    const ReadPlan plan{"handleGetAllValues", kSolbrane, context.param("bucket"), Sizing::kValues};
    // The lambda captures the plan and the request by reference. That holds because guardedRead
    // calls it before returning and does not keep it.
    return guardedRead(queries, context, plan, [&](size_t expectedBytes) {
      Result<std::string> values =
          getAllValues(queries.dbs, plan.dbname, plan.bucket, expectedBytes);
      if (!values.ok()) return errorText(values.error());
      // Goes out as plain text, whereas handleGetAll passes the result of the same query to
      // jsonStringAnswer.
      return textAnswer(HttpStatus::ok, utf8FromSniffedText(std::move(values).value()));
    });
  };
}

Handler handleGetAllKeys(StoreQueries queries) {
  return [queries](RequestContext& context) {
    const TimeTrack timing("==> handleGetAllKeys");
    const ReadPlan plan{"handleGetAllKeys", kSolbrane, context.param("bucket"), Sizing::kKeys};
    // The query takes no size hint, so the parameter is unused; the share sized by kKeys is held
    // all the same.
    return guardedRead(queries, context, plan, [&](size_t /*expectedBytes*/) {
      const Result<std::vector<std::string>> keys =
          getAllKeys(queries.dbs, plan.dbname, plan.bucket);
      if (!keys.ok()) return errorText(keys.error());
      // An empty or missing bucket gives null rather than [].
      if (keys.value().empty()) return jsonText("null");
      return jsonStrings(keys.value());
    });
  };
}

Handler handleGetAllKeysValues(StoreQueries queries) {
  return [queries](RequestContext& context) {
    const TimeTrack timing("==> handleGetAllKeysValues");
    const ReadPlan plan{"handleGetAllKeysValues", kSolbrane, context.param("bucket"),
                        Sizing::kKeysAndValues};
    return guardedRead(queries, context, plan, [&](size_t expectedBytes) {
      const Result<std::string> joined =
          getAllKeysValues(queries.dbs, plan.dbname, plan.bucket, expectedBytes);
      if (!joined.ok()) return errorText(joined.error());
      return jsonStringAnswer(joined.value());
    });
  };
}

Handler handleGetAllValuesContainingPattern(StoreQueries queries) {
  return [queries](RequestContext& context) {
    const TimeTrack timing("==> handleGetAllValuesContainingPattern");
    const ReadPlan plan{"handleGetAllValuesContainingPattern", kSolbrane, context.param("bucket"),
                        Sizing::kValues};
    // The order matters: rights come first, so a refused user's body is not parsed, and the
    // pattern comes before the budget, so a request without one takes no share.
    if (auto refused = refusedRead(context, plan)) return std::move(*refused);
    const std::optional<std::string> pattern = patternOfBody(context.request().body());
    if (!pattern) return textAnswer(HttpStatus::bad_request, std::string(kPatternMissing));
    // Sized by all the values of the bucket, though only the matching ones are returned, because
    // the number of matches is not known before the search.
    return budgetedRead(queries, context, plan, [&](size_t /*expectedBytes*/) {
      const Result<std::vector<std::string>> values =
          getAllValuesContainingPattern(queries.dbs, plan.dbname, plan.bucket, *pattern);
      if (!values.ok()) return errorText(values.error());
      return jsonStrings(values.value());
    });
  };
}

Handler handleGet(StoreQueries queries) {
  return [queries](RequestContext& context) {
    const TimeTrack timing("==> handleGet");
    // No sizing is given, so the budget is skipped; the limit on keys per request bounds the
    // number of values instead.
    const ReadPlan plan{"handleGet", context.param("dbname"), context.param("bucket")};
    return guardedRead(queries, context, plan, [&](size_t /*expectedBytes*/) {
      const Result<std::vector<std::string>> keys =
          keysOfRequest(context.request().body(), context.query("keys"));
      if (!keys.ok()) return textAnswer(HttpStatus::bad_request, keys.error().text);
      if (keys.value().empty()) return textAnswer(HttpStatus::bad_request, "Must provide keys");
      // The result is a map, so a key asked for twice appears once in the answer.
      const Result<std::map<std::string, std::string>> found =
          getFromDatabase(queries.dbs, plan.dbname, plan.bucket, keys.value());
      if (!found.ok()) return errorText(found.error());
      // A std::map walks its keys in ascending byte order, the order of every JSON answer.
      std::string body = "{";
      for (const auto& [key, value] : found.value()) {
        if (body.size() > 1) body += ',';
        appendJsonString(body, key);
        body += ':';
        // Each value is written as a JSON string even if the stored text is itself JSON: a stored
        // {"x":1} becomes "{\"x\":1}", which the client has to parse a second time.
        appendJsonString(body, value);
      }
      body += '}';
      return jsonText(std::move(body));
    });
  };
}

Handler handleGetAll(StoreQueries queries) {
  return [queries](RequestContext& context) {
    const TimeTrack timing("==> handleGetAll");
    const ReadPlan plan{"handleGetAll", context.param("dbname"), context.param("bucket"),
                        Sizing::kValues};
    return guardedRead(queries, context, plan, [&](size_t expectedBytes) {
      const Result<std::string> joined =
          getAllValues(queries.dbs, plan.dbname, plan.bucket, expectedBytes);
      if (!joined.ok()) return errorText(joined.error());
      return jsonStringAnswer(joined.value());
    });
  };
}

Handler handleGetThisKey(StoreQueries queries) {
  return [queries](RequestContext& context) {
    const TimeTrack timing("==> handleGetThisKey");
    const ReadPlan plan{"handleGetThisKey", context.param("dbname"), context.param("bucket")};
    return guardedRead(queries, context, plan, [&](size_t /*expectedBytes*/) {
      const Result<std::string> value =
          getThisKey(queries.dbs, plan.dbname, plan.bucket, context.param("key"));
      // A failed lookup of any kind is answered with a 500 and the store's error text.
      if (!value.ok()) return errorText(value.error());
      return jsonStringAnswer(value.value());
    });
  };
}

Handler apiAllKeys(StoreQueries queries) {
  return [queries](RequestContext& context) {
    const TimeTrack timing("==> apiAllKeys");
    // Called directly because "data" is not a protected bucket, so refusedRead would let any token
    // holder through. Its check of the store name is not needed for a constant name.
    if (auto refused = refusedUnlessAdmin(context, "apiAllKeys")) return std::move(*refused);
    const ReadPlan plan{"apiAllKeys", kSolbrane, kData, Sizing::kKeys};
    return budgetedRead(queries, context, plan, [&](size_t /*expectedBytes*/) {
      // This query takes no store or bucket; the plan's names serve only to size the share, so
      // both must go on meaning the same data.
      Result<std::string> keys = getAllDataKeys(queries.dbs);
      if (!keys.ok()) {
        logger().error("apiAllKeys - Failed to get all keys with error {}", keys.error().text);
        return codeMessageText(HttpStatus::internal_server_error, 500,
                               "Failed to get all keys with error " + keys.error().text);
      }
      return textAnswer(HttpStatus::ok, std::move(keys).value());
    });
  };
}

Handler apiAllValues(StoreQueries queries) {
  return [queries](RequestContext& context) {
    const TimeTrack timing("==> apiAllValues");
    if (auto refused = refusedUnlessAdmin(context, "apiAllValues")) return std::move(*refused);
    const ReadPlan plan{"apiAllValues", kSolbrane, kData, Sizing::kValues};
    return budgetedRead(queries, context, plan, [&](size_t expectedBytes) {
      // The same query and text conversion as handleGetAllValues, for one fixed bucket. Here a
      // failure is also logged and answered in the code and message form.
      Result<std::string> values =
          getAllValues(queries.dbs, plan.dbname, plan.bucket, expectedBytes);
      if (!values.ok()) {
        logger().error("apiAllValues - error {}", values.error().text);
        return codeMessageText(HttpStatus::internal_server_error, 500,
                               "Failed to get all values with error " + values.error().text);
      }
      return textAnswer(HttpStatus::ok, utf8FromSniffedText(std::move(values).value()));
    });
  };
}

}  // namespace solbrane
