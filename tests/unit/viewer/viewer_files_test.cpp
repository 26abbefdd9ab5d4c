/*
 * Checks the page's file table through its two ways in, the full list and the lookup by exact
 * name, for completeness, content type and undamaged bytes.
 */
#include "viewer/viewer_files.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace solbrane {
namespace {

TEST(ViewerFiles, HoldsWhatThePageLoadsTypedByExtension) {
  const std::set<std::string> expected{"index.html",           "viewer-init.js",
                                       "swagger-ui.css",       "index.css",
                                       "swagger-ui-bundle.js", "swagger-ui-standalone-preset.js",
                                       "favicon-16x16.png",    "favicon-32x32.png",
                                       "oauth2-redirect.html", "oauth2-redirect.js"};
  std::set<std::string> names;
  for (const ViewerFile& file : viewerFiles()) {
    names.emplace(file.name);
    EXPECT_FALSE(file.bytes.empty()) << file.name;
    // The lookup must return the address of the listed entry. A duplicate name, which the set
    // would swallow, fails here because one name cannot give two addresses.
    EXPECT_EQ(viewerFile(file.name), &file);
  }
  EXPECT_EQ(names, expected);
  EXPECT_EQ(viewerFile("index.html")->contentType, "text/html; charset=utf-8");
  EXPECT_EQ(viewerFile("swagger-ui.css")->contentType, "text/css; charset=utf-8");
  EXPECT_EQ(viewerFile("swagger-ui-bundle.js")->contentType, "text/javascript; charset=utf-8");
  EXPECT_EQ(viewerFile("favicon-16x16.png")->contentType, "image/png");
}

TEST(ViewerFiles, KeepsTheBytesWhole) {
  EXPECT_TRUE(viewerFile("index.html")->bytes.starts_with("<!DOCTYPE html>"));
  EXPECT_TRUE(viewerFile("index.html")->bytes.ends_with("</html>\n"));
  // The signature holds both CR LF and a bare LF, so any line-end conversion of the bytes would
  // break this match.
  EXPECT_TRUE(viewerFile("favicon-32x32.png")->bytes.starts_with("\x89PNG\r\n\x1a\n"));
  EXPECT_GT(viewerFile("swagger-ui-bundle.js")->bytes.size(), 100'000U);
}

// Matching is exact: a leading slash, other case, a shortened name or an empty one gives null, not
// a near match.
TEST(ViewerFiles, KnowsNoOtherName) {
  for (const char* name :
       {"", "/index.html", "index.htm", "INDEX.HTML", "index.html/", "swagger-ui-bundle.js.map",
        "package.json", "doc.json", "../index.html", "swagger-initializer.js", "index.js"}) {
    EXPECT_EQ(viewerFile(name), nullptr) << name;
  }
}

}  // namespace
}  // namespace solbrane
