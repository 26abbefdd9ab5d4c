/*
 * Decodes small JSON configurations and checks the spool settings taken from them: whether the
 * spool is on and how many bytes each output may keep. A bad size must fail in spoolConfigOf,
 * after decodeConfig has accepted the file.
 */
#include "spool/spool_config.h"

#include <gtest/gtest.h>

namespace solbrane {
namespace {

TEST(SpoolConfig, ReadFromTheConfigurationFile) {
  struct Case {
    const char* file;
    bool ok;
    bool on;
    std::uint64_t maxBytes;
  };
  constexpr std::uint64_t kMiB = 1ULL << 20U;
  // Sizes from 1 to 1048576 MB pass, and an absent or empty one means 1024. For example, "50"
  // gives 50 * 1048576 = 52428800 bytes. A switch value of "yes" counts as off, not as an error.
  const Case cases[] = {
      {R"({})", true, false, 1024 * kMiB},
      {R"({"outputSpool":"true"})", true, true, 1024 * kMiB},
      {R"({"OUTPUTSPOOL":"true","outputspoolmaxmb":"50"})", true, true, 50 * kMiB},
      {R"({"outputSpool":"false","outputSpoolMaxMB":""})", true, false, 1024 * kMiB},
      {R"({"outputSpool":"yes"})", true, false, 1024 * kMiB},
      {R"({"outputSpool":"true","outputSpoolMaxMB":"1048576"})", true, true, 1048576 * kMiB},
      {R"({"outputSpool":"true","outputSpoolMaxMB":"0"})", false, false, 0},
      {R"({"outputSpool":"true","outputSpoolMaxMB":"-5"})", false, false, 0},
      {R"({"outputSpool":"true","outputSpoolMaxMB":"10 MB"})", false, false, 0},
      {R"({"outputSpool":"true","outputSpoolMaxMB":"1048577"})", false, false, 0},
  };
  for (const Case& c : cases) {
    const Result<Config> config = decodeConfig(c.file);
    ASSERT_TRUE(config.ok()) << c.file;
    const Result<SpoolConfig> spool = spoolConfigOf(config.value());
    ASSERT_EQ(spool.ok(), c.ok) << c.file;
    if (!spool.ok()) {
      // The message must name the faulty key.
      EXPECT_NE(spool.error().text.find("outputSpoolMaxMB"), std::string::npos) << c.file;
      continue;
    }
    EXPECT_EQ(spool.value().on, c.on) << c.file;
    EXPECT_EQ(spool.value().maxBytesPerOutput, c.maxBytes) << c.file;
  }
}

}  // namespace
}  // namespace solbrane
