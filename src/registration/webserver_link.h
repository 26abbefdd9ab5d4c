// How the registration calls reach the web server: the installation's client, which in HTTPS mode
// trusts the system's roots and the certificates folder, or, when the operator opted out with
// `webserverInsecureTLS`, a client that checks nothing, announced before every call.
#pragma once

#include "install/process_values.h"
#include "outbound/client.h"
#include "outbound/delivery_engine.h"
#include "outbound/request.h"

namespace solbrane {

// What the registration calls go through: the installation's values, the slot of the client
// whose trust they take, and the engine that sends them. Each must outlive the calls.
struct WebserverLink {
  const ProcessValues& values;
  ClientSlot& clients;
  DeliveryEngine& deliveries;
};

// Whether calls to the web server skip the certificate check: HTTPS mode and the opt-out set.
bool webserverCheckSkipped(const ProcessValues& values);

// Sends one request to the web server, without retries. A call that skips the check is first
// announced on standard output and in the log (warning level).
OutboundOutcome sendToWebserver(const WebserverLink& link, OutboundRequest request);

// For a failure line's "%v": the transport error, or "<nil>" when an answer simply was not the
// one expected.
std::string failureText(const OutboundOutcome& outcome);

// The answer body without surrounding white space; empty when no answer came.
std::string trimmedAnswer(const OutboundOutcome& outcome);

}  // namespace solbrane
