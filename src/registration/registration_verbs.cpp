/*
 * Runs the three console verbs as sequences of service steps and web server calls, printing the
 * result of each stage. `install` and `register` first register the relay and, over HTTPS, send
 * its certificate; the status text that comes back decides whether to go on to the service step.
 * `migrate` replaces the certificate and offers the new one with a token, after a ping has shown
 * that the web server is there. An end point on the command line replaces the configured one and
 * is checked before it is used.
 */
#include "registration/registration_verbs.h"

#include <cstdio>

#include <fmt/format.h>

#include "core/identity.h"
#include "install/endpoint_check.h"
#include "logging/logger.h"
#include "outbound/own_certificate.h"
#include "outbound/rest_client.h"
#include "registration/webserver_calls.h"
#include "store/backup.h"

namespace solbrane {
namespace {

// Statuses are compared as exact text. "Failed" is what selfRegister() reports without a 200
// answer; a 200 answer with some other text matches neither constant.
constexpr std::string_view kSuccess = "Success";
constexpr std::string_view kFailed = "Failed";
// The whole answer must match, so the same JSON with a space after the colon would not count as a
// pong.
constexpr std::string_view kPong = R"({"message":"pong"})";

// Adds no line break, so the flush is needed to show a partial line before the next, possibly
// slow, step. Passing the text as an argument keeps braces in it from being read as format fields.
void print(std::string_view text) {
  fmt::print("{}", text);
  std::fflush(stdout);
}

// Prints `line` with a line break and logs it at `level`.
void tell(LogLevel level, std::string_view line) {
  print(fmt::format("{}\n", line));
  logger().log(level, line);
}

bool https(const ProcessValues& values) { return values.httpMode == "https://"; }

// The end point given on the command line, or a message saying how to write one.
bool endPointAccepted(std::string_view endPoint) {
  // The colon is required on top of validEP(), so an address without a port is refused whatever
  // validEP() says of it.
  if (endPoint.find(':') != std::string_view::npos && validEP(endPoint)) return true;
  tell(LogLevel::Info, fmt::format("Webserver endPoint '{}' is not valid: Should be of type "
                                   "<ipAddress>:<portNumber>.",
                                   endPoint));
  return false;
}

void reportUnreachable() {
  tell(LogLevel::Error, "Make sure that component can reach the Webserver API endpoint.");
}

void giveCopyAdvice() {
  tell(LogLevel::Error,
       "You need to copy this component certificate manually on the webserver certificates "
       "folder.");
}

// Unlike tell(), this prints no line break after the message.
void tellTokenMissing() {
  constexpr std::string_view kMessage = "You need to provide a JWT token to perform this action.";
  print(kMessage);
  logger().error("{}", kMessage);
}

RegistrationOutcome registerWith(const WebserverLink& link, std::string_view endPointArg) {
  RegistrationOutcome outcome = selfRegister(link, endPointArg);
  print(fmt::format("\n=> self pre-registering solbrane {} at the webserver: {} / status: {}\n",
                    outcome.name, outcome.endPoint, outcome.status));
  return outcome;
}

// Whether a refused certificate is followed by the advice to copy it by hand; `install` without an
// end point leaves it out.
enum class Advice : bool { kNone, kWhenRefused };

// Sends the own certificate; true when the web server accepted it.
bool registerCertificate(const WebserverLink& link, const RegistrationOutcome& registration,
                         Advice advice) {
  const std::string status = selfRegisterCert(link, registration.name, registration.endPoint);
  print(fmt::format("\n=> self pre-registering certificate status: {}\n", status));
  // The text alone decides, since selfRegisterCert() returns it whatever the HTTP status. When no
  // answer came the text is empty, which counts as refused.
  const bool accepted = status == kSuccess;
  if (!accepted && advice == Advice::kWhenRefused) giveCopyAdvice();
  return accepted;
}

void installService(const ServiceSteps& steps) {
  print(fmt::format("You are running on {}\n", kPlatformName));
  steps.installService();
}

// Storing and accepting are separate: a 201 with an empty text is stored but does not say
// "Success", so the operator is told to copy the certificate by hand. Any status other than 200 or
// 201 is printed as an error.
void reportNewCertificate(const NewCertificateAnswer& answer) {
  constexpr std::string_view kUpdateAdvice =
      "To enabled communication between this component and the webserver, you need to update "
      "that component IP/port number and reload the webserver's certificates store.";
  if (!answer.stored()) {
    print(fmt::format("\n=> ERROR: sending new self-signed certificate failed with error: {}",
                      answer.text));
  } else if (answer.text == kSuccess) {
    print(fmt::format("\n=> SUCCESS: {}", kUpdateAdvice));
  } else {
    print(
        fmt::format("\n=> You need to copy this component certificate manually on the webserver "
                    "certificates folder.\n=> {}",
                    kUpdateAdvice));
  }
}

// Pings `endPoint`; when it answers and the relay speaks HTTPS, sends the new certificate.
// False when the ping found no web server.
bool sendNewCertificate(const WebserverLink& link, std::string_view endPoint,
                        std::string_view token) {
  // The ping also rebuilds the client and silences the log, so from here on the operator learns of
  // results only through what is printed.
  if (pingWebserver(link, endPoint) != kPong) return false;
  if (https(link.values)) {
    reportNewCertificate(selfRegisterNewCert(link, link.values.config.name, endPoint, token));
  }
  return true;
}

}  // namespace

// Without an end point the service is installed whatever the registration brought. With one, it is
// installed only on "Success"; "Failed" gives the unreachable message, and another answer ends the
// verb after the printed status line.
void installVerb(const WebserverLink& link, std::span<const std::string> arguments,
                 const ServiceSteps& steps) {
  print(fmt::format("Installation directory: {}.\n", link.values.installDir.string()));
  steps.initstart();
  if (arguments.empty()) {
    const RegistrationOutcome registration = registerWith(link, "");
    if (https(link.values) && registration.status == kSuccess) {
      (void)registerCertificate(link, registration, Advice::kNone);
    }
    installService(steps);
    return;
  }
  if (!endPointAccepted(arguments[0])) return;
  const RegistrationOutcome registration = registerWith(link, arguments[0]);
  if (registration.status == kSuccess) {
    if (https(link.values)) (void)registerCertificate(link, registration, Advice::kWhenRefused);
    installService(steps);
  } else if (registration.status == kFailed) {
    reportUnreachable();
  }
}

// The service is stopped before the arguments are looked at, so a refused end point leaves it
// stopped. It is started again on one path only: an end point was given, the mode is HTTPS, and
// both the registration and the certificate were accepted.
void registerVerb(const WebserverLink& link, std::span<const std::string> arguments,
                  const ServiceSteps& steps) {
  steps.stopServiceQuietly();
  steps.initstart();
  if (arguments.empty()) {
    const RegistrationOutcome registration = registerWith(link, "");
    if (https(link.values) && registration.status == kSuccess) {
      (void)registerCertificate(link, registration, Advice::kWhenRefused);
    }
    return;
  }
  if (!endPointAccepted(arguments[0])) return;
  const RegistrationOutcome registration = registerWith(link, arguments[0]);
  bool certificateAccepted = false;
  if (registration.status == kSuccess && https(link.values)) {
    certificateAccepted = registerCertificate(link, registration, Advice::kWhenRefused);
  }
  // Wider than the test in installVerb(): an answer other than "Success" gets this message too,
  // not just "Failed".
  if (registration.status != kSuccess) reportUnreachable();
  if (certificateAccepted) steps.startService();
}

// One argument is a token, two are an end point and a token. The service is stopped and the old
// certificate deleted before they are checked, so a call without a token has already done both.
void migrateVerb(const WebserverLink& link, std::span<const std::string> arguments,
                 const ServiceSteps& steps) {
  steps.stopServiceQuietly();
  // The old certificate names the old address: a new one is made for the current one.
  deleteFile(ownCertificateFiles(link.values.installDir).certificate);
  (void)initRestClient({link.values.installDir, link.values.httpMode, link.values.localIP},
                       link.clients);

  // The result of the ping is dropped in this form; pingWebserver() prints its own line when no
  // 200 came.
  if (arguments.size() == 1) {
    // A lone argument is the token; the configured web server is asked.
    if (arguments[0].empty()) {
      tellTokenMissing();
    } else {
      (void)sendNewCertificate(link, link.values.config.webserver, arguments[0]);
    }
    return;
  }
  if (arguments.empty()) {
    tellTokenMissing();
    return;
  }
  if (!endPointAccepted(arguments[0])) return;
  // The second argument exists here, because the cases of none and one have returned above.
  if (arguments[1].empty()) {
    tellTokenMissing();
  } else if (!sendNewCertificate(link, arguments[0], arguments[1])) {
    reportUnreachable();
  }
}

}  // namespace solbrane
