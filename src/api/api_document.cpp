#include "api/api_document.h"

namespace solbrane {

const std::string& apiDocumentJson() {
  static const std::string document = R"({"swagger":"2.0","info":{"title":"Kestrova Solbrane API","version":"1.0"},"paths":{}})";
  return document;
}

}  // namespace solbrane
