// The four calls to the management web server: registration, certificate registration, ping
// and a new certificate. They run only in the command-line verbs. Each sends once, with the
// outbound client's time-out, and compares answers with surrounding white space removed.
#pragma once

#include <string>
#include <string_view>

#include "registration/webserver_link.h"

namespace solbrane {

struct RegistrationOutcome {
  std::string status;  // the answer text on status 200 (maybe empty), "Failed" otherwise
  std::string name;    // the values used, for the caller's messages and the certificate call
  std::string scheme;
  std::string endPoint;
};

// Registers with `webserverEPArg`, or with the configured end point when it is empty.
RegistrationOutcome selfRegister(const WebserverLink& link, std::string_view webserverEPArg);

// Sends the own certificate; the answer text whatever the status ("Success" means accepted),
// empty when none came.
std::string selfRegisterCert(const WebserverLink& link, std::string_view name,
                             std::string_view webserverEP);

// Rebuilds the shared client, silences the service log for the rest of the process, then pings:
// the answer text on status 200, otherwise empty (and a line on standard output).
std::string pingWebserver(const WebserverLink& link, std::string_view webserverEP);

struct NewCertificateAnswer {
  long status = 0;  // 0: no answer came
  std::string text;

  // 201 is how a web server may say it stored the new certificate: a success like 200.
  bool stored() const { return status == 200 || status == 201; }
};

// Sends the own (new) certificate with `token` as bearer token.
NewCertificateAnswer selfRegisterNewCert(const WebserverLink& link, std::string_view name,
                                         std::string_view webserverEP, std::string_view token);

}  // namespace solbrane
