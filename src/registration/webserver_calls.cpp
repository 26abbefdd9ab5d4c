/*
 * Carries out the web server calls of the console verbs: each function builds a URL, sends one
 * request and reduces the outcome to text for the verb to compare or print. Failures are logged
 * and then returned as ordinary values, so the verbs decide what follows. The certificate is read
 * from disk at each call that sends it, so one replaced earlier in the same run is the one that
 * goes out. pingWebserver() also changes shared state, the client and the logger's output, which
 * affects the calls made after it.
 */
#include "registration/webserver_calls.h"

#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "core/file_io.h"
#include "logging/line_sink.h"
#include "logging/logger.h"
#include "logging/time_track.h"
#include "outbound/own_certificate.h"
#include "outbound/rest_client.h"
#include "registration/registration_body.h"
#include "registration/webserver_link.h"

namespace solbrane {
namespace {

constexpr long kOk = 200;
constexpr const char* kCertificateType = "Content-Type: text/plain; charset=utf-8";
constexpr const char* kJsonType = "Content-Type: application/json";

// The own certificate as it lies on disk; empty (after a line naming `caller`) when unreadable,
// so that the web server still gets the call and answers it.
std::string ownCertificateBody(const ProcessValues& values, std::string_view caller) {
  // A read failure does not stop the call: the request then goes out with an empty body.
  Result<std::string> pem = readWholeFile(ownCertificateFiles(values.installDir).certificate);
  if (!pem.ok()) {
    logger().error("{} - Failed to read the certificate file with err: {}", caller,
                   pem.error().text);
    return {};
  }
  return std::move(pem.value());
}

// ok() must be tested first, since an attempt that brought no answer has no status to read.
bool answeredWith(const OutboundOutcome& outcome, long status) {
  return outcome.ok() && outcome.value().status == status;
}

}  // namespace

// The status starts as "Failed" and is replaced only on a 200. So a 200 with "Success" and a line
// break yields "Success", while a 500 with the same text stays "Failed". The other fields are
// filled before sending and hold on either result, because the verb prints them and reuses the end
// point for the certificate.
RegistrationOutcome selfRegister(const WebserverLink& link, std::string_view webserverEPArg) {
  const RegistrationFields fields = registrationFields(link.values);
  RegistrationOutcome result{
      .status = "Failed",
      .name = fields.name,
      .scheme = link.values.httpMode,
      .endPoint =
          webserverEPArg.empty() ? link.values.config.webserver : std::string(webserverEPArg),
  };
  const OutboundOutcome outcome =
      sendToWebserver(link, {.method = "POST",
                             .url = webserverUrl(result.scheme, result.endPoint, "/selfRegister"),
                             .headers = {kJsonType},
                             .body = registrationBody(fields),
                             .basicAuth = std::nullopt});
  if (answeredWith(outcome, kOk)) {
    result.status = trimmedAnswer(outcome);
  } else {
    // Answers with a status other than 200 land here as well, not only lost connections.
    logger().error("selfRegister - Failed to reach the webserver {}{} with err {}", result.scheme,
                   result.endPoint, failureText(outcome));
  }
  return result;
}

// The HTTP status picks the log line but not the result: a 500 with the text "denied" is logged as
// an error and still returns "denied".
std::string selfRegisterCert(const WebserverLink& link, std::string_view name,
                             std::string_view webserverEP) {
  const OutboundOutcome outcome = sendToWebserver(
      link,
      {.method = "POST",
       .url = webserverUrl(link.values.httpMode, webserverEP, "/selfRegisterCert/solbrane/", name),
       .headers = {kCertificateType},
       .body = ownCertificateBody(link.values, "selfRegisterCert"),
       .basicAuth = std::nullopt});
  if (answeredWith(outcome, kOk)) {
    logger().debug(
        "selfRegisterCert - Send the certificate of the component {} successfully on webserver {}",
        name, webserverEP);
  } else {
    logger().error("selfRegisterCert - Failed to reach the webserver {}{} with err {}",
                   link.values.httpMode, webserverEP, failureText(outcome));
  }
  return trimmedAnswer(outcome);
}

// The client is rebuilt while the logger still has its normal output, so whatever that step logs
// is kept. Only then is the output swapped, and nothing here puts it back.
std::string pingWebserver(const WebserverLink& link, std::string_view webserverEP) {
  const TimeTrack timing("==> pingWebserver");
  (void)initRestClient({link.values.installDir, link.values.httpMode, link.values.localIP},
                       link.clients);
  // From here on the process logs nothing: only the verb's console messages are shown.
  logger().setOutput(std::make_shared<DiscardSink>());
  const OutboundOutcome outcome =
      sendToWebserver(link, {.method = "GET",
                             .url = webserverUrl(link.values.httpMode, webserverEP, "/ping"),
                             .headers = {kJsonType},
                             .body = {},
                             .basicAuth = std::nullopt});
  if (answeredWith(outcome, kOk)) return trimmedAnswer(outcome);
  // The log was silenced above, so this line is discarded; the printed one below is what the
  // operator sees.
  logger().error("pingWebserver - Failed to reach the webserver {}{} with err {}",
                 link.values.httpMode, webserverEP, failureText(outcome));
  fmt::print("pingWebserver - Failed to reach the webserver {}{}", link.values.httpMode,
             webserverEP);
  std::fflush(stdout);
  // An empty text cannot equal the expected pong, so the caller needs no separate failure flag. A
  // 200 with an empty body returns the same, but without the printed line.
  return {};
}

// The one caller, sendNewCertificate(), pings first, so the log is already silent here and the
// printed failure has to tell the operator enough by itself.
NewCertificateAnswer selfRegisterNewCert(const WebserverLink& link, std::string_view name,
                                         std::string_view webserverEP, std::string_view token) {
  const OutboundOutcome outcome = sendToWebserver(
      link, {.method = "POST",
             .url = webserverUrl(link.values.httpMode, webserverEP,
                                 "/selfRegisterNewCert/solbrane/", name),
             .headers = {fmt::format("Authorization: Bearer {}", token), kCertificateType},
             .body = ownCertificateBody(link.values, "selfRegisterNewCert"),
             .basicAuth = std::nullopt});
  // Without an answer the status is 0, which stored() rejects. stored() is used below in place of
  // answeredWith() because a 201 must count as success too.
  NewCertificateAnswer answer{outcome.ok() ? outcome.value().status : 0, trimmedAnswer(outcome)};
  if (answer.stored()) {
    logger().debug(
        "selfRegisterNewCert - Send the certificate of the component {} successfully to webserver "
        "{}",
        name, webserverEP);
  } else {
    // Built once for both console and log; the detailed cause from failureText() is added to the
    // log line only.
    const std::string failure = fmt::format(
        "selfRegisterNewCert - Failed to reach the webserver {}{}. Make sure it is up and running "
        "and that the provided token is correct.",
        link.values.httpMode, webserverEP);
    fmt::print("{}", failure);
    std::fflush(stdout);
    logger().error("{} Error: {}", failure, failureText(outcome));
  }
  return answer;
}

}  // namespace solbrane
