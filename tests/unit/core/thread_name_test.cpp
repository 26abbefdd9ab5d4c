/*
 * Names a thread and reads the name back from the kernel, which keeps at most fifteen bytes.
 */
#include "core/thread_name.h"

#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace solbrane {
namespace {

std::string ownName() {
  std::string name;
  std::ifstream(std::string("/proc/self/task/") + std::to_string(::gettid()) + "/comm") >> name;
  return name;
}

TEST(ThreadName, ALongNameIsCutNotRefused) {
  std::string shortName;
  std::string longName;
  // A thread of its own leaves the test runner's name alone; join() makes both strings ready to
  // read.
  std::thread([&] {
    nameThisThread("spool-writer");
    shortName = ownName();
    nameThisThread("a-name-longer-than-fifteen-bytes");
    longName = ownName();
  }).join();
  EXPECT_EQ(shortName, "spool-writer");
  EXPECT_EQ(longName, "a-name-longer-t");
}

}  // namespace
}  // namespace solbrane
