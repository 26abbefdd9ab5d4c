// The API viewer under /docs/: the page, its embedded static files and the API document, public.
#pragma once

#include "http/router.h"

namespace solbrane {

// GET /docs/*any: "doc.json" (the API document), the viewer's page "index.html" and the files it
// loads; any other name 404 "Not Found" (text). Any other method on /docs/...: 405, empty body.
void addDocsRoutes(Router& router);

}  // namespace solbrane
