// The API document (Swagger 2.0) served at /docs/doc.json, built from a table of the documented
// operations so that it stays in step with the routes.
#pragma once

#include <string>

namespace solbrane {

// The document as JSON text; built once.
const std::string& apiDocumentJson();

}  // namespace solbrane
