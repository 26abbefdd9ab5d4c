/*
 * Runs the systemd service manager against a shell script in a temporary directory, so no real
 * systemd is touched. The script logs its arguments to `calls` and treats the file `active` as the
 * running state; a test can add `refuse` to make a start fail. The tests then compare the unit
 * file, the logged calls and the error texts, each step building on the state the last one left.
 */
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "../temp_dir.h"
#include "core/file_io.h"
#include "shell/service_control.h"

namespace solbrane {
namespace fs = std::filesystem;
namespace {

// A stand-in for systemctl that records its arguments and keeps the unit's state in a file.
constexpr const char* kFakeSystemctl = R"(#!/bin/sh
dir=$(dirname "$0")
echo "$*" >> "$dir/calls"
case "$1" in
  is-active) [ -f "$dir/active" ] ;;
  start) [ -f "$dir/refuse" ] && { echo "Job for unit failed." >&2; exit 1; }; touch "$dir/active" ;;
  stop) rm -f "$dir/active" ;;
  restart) touch "$dir/active" ;;
esac
)";

class SystemdBackend : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(units());
    const fs::path program = root_.path() / "systemctl";
    // The temporary stream closes at the end of the statement, so the script is complete before it
    // is made executable and run.
    std::ofstream(program) << kFakeSystemctl;
    ::chmod(program.c_str(), 0755);
    // The space in the path shows the quoting: `ExecStart` gets quotes, `WorkingDirectory` does
    // not.
    ServiceDefinition definition =
        relayServiceDefinition("/opt/relay 1/solbrane", "/opt/relay 1", /*runUser=*/"relay");
    manager_ = makeSystemdServiceManager(definition, {units(), program.string()});
  }

  fs::path units() const { return root_.path() / "units"; }
  // Before the first call there is no log, which reads as empty.
  std::string calls() const { return readWholeFile(root_.path() / "calls").valueOr(""); }

  TempDir root_;
  std::unique_ptr<ServiceManager> manager_;
};

TEST_F(SystemdBackend, InstallWritesAnEnabledUnitThatStartsTheExecutableWithoutArguments) {
  ASSERT_TRUE(manager_->install().ok());
  EXPECT_EQ(readWholeFile(units() / "KestrovaSolbrane.service").value(),
            "[Unit]\n"
            "Description=The solbrane is the component in charge of integrating the business "
            "transaction scenarii's data to external products. It bundles its own API "
            "interface.\n\n"
            "[Service]\n"
            "ExecStart=\"/opt/relay 1/solbrane\"\n"
            "WorkingDirectory=/opt/relay 1\n"
            "User=relay\n\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  // systemd has to reload its units before it can enable the new one, so the order counts.
  EXPECT_EQ(calls(), "daemon-reload\nenable KestrovaSolbrane.service\n");

  const Status again = manager_->install();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text,
            "Init already exists: " + (units() / "KestrovaSolbrane.service").string());
}

TEST_F(SystemdBackend, ReportsStateAndSystemctlReasonsAsFailures) {
  EXPECT_EQ(manager_->start().error().text, "the service is not installed");
  EXPECT_EQ(manager_->uninstall().error().text, "the service is not installed");
  ASSERT_TRUE(manager_->install().ok());

  EXPECT_EQ(manager_->stop().error().text, "the service is not running");
  ASSERT_TRUE(manager_->start().ok());
  EXPECT_EQ(manager_->start().error().text, "the service is already running");
  ASSERT_TRUE(manager_->restart().ok());
  ASSERT_TRUE(manager_->stop().ok());

  // With this file present the script prints its reason to stderr and exits 1; the manager returns
  // that reason without the line end.
  std::ofstream(root_.path() / "refuse") << "";
  EXPECT_EQ(manager_->start().error().text, "Job for unit failed.");

  ASSERT_TRUE(manager_->uninstall().ok());
  EXPECT_FALSE(fs::exists(units() / "KestrovaSolbrane.service"));
  // Earlier steps logged calls too, so only the end is compared.
  EXPECT_TRUE(calls().ends_with("disable KestrovaSolbrane.service\ndaemon-reload\n")) << calls();
}

}  // namespace
}  // namespace solbrane
