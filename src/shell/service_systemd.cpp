// The systemd back-end: a unit file under /etc/systemd/system and systemctl.
#include <sys/stat.h>

#include <fmt/format.h>

#include "core/file_io.h"
#include "shell/command.h"
#include "shell/service_control.h"

namespace solbrane {
namespace {

// Strips trailing line ends and spaces, so "Failed.\r\n" becomes "Failed." and output of nothing
// but blanks becomes empty, which lets systemctl() fall back to the exit status.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) {
    text.pop_back();
  }
  return text;
}

// systemd unit values: a backslash and a percent sign have meanings of their own.
std::string unitValue(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '%') {
      out += "%%";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// The unit file's existence is the only record of an installation. Everything else is asked of
// systemctl, so no running state is kept here.
class SystemdServiceManager final : public ServiceManager {
 public:
  SystemdServiceManager(ServiceDefinition definition, SystemdPaths paths)
      : definition_(std::move(definition)),
        systemctlProgram_(std::move(paths.systemctl)),
        unitName_(definition_.name + ".service"),
        unitPath_(paths.unitFolder / unitName_) {}

  Status install() override {
    std::error_code ec;
    if (std::filesystem::exists(unitPath_, ec)) {
      return Error{fmt::format("Init already exists: {}", unitPath_.string())};
    }
    // The executable is quoted because systemd splits ExecStart at spaces. No argument follows it,
    // so the program starts its service body by default.
    std::string unit =
        fmt::format("[Unit]\nDescription={}\n\n[Service]\nExecStart=\"{}\"\nWorkingDirectory={}\n",
                    unitValue(definition_.description), unitValue(definition_.executable.string()),
                    unitValue(definition_.installDir.string()));
    // Without a User line systemd runs a system unit as root.
    if (!definition_.userName.empty()) {
      unit += fmt::format("User={}\n", unitValue(definition_.userName));
    }
    unit += "\n[Install]\nWantedBy=multi-user.target\n";
    if (Status written = writeFileAtomically(unitPath_, unit, 0644); !written.ok()) {
      return written;
    }
    // systemd must read the new unit before it is enabled. Enabling only arranges the start at
    // boot; the service is not started here.
    if (Status reloaded = systemctl({"daemon-reload"}); !reloaded.ok()) return reloaded;
    return systemctl({"enable", unitName_});
  }

  Status uninstall() override {
    std::error_code ec;
    if (!std::filesystem::exists(unitPath_, ec)) return Error{"the service is not installed"};
    (void)systemctl({"disable", unitName_});
    // remove() returns false without an error when the file is already gone, and that counts as
    // removed. The disable comes first because systemctl reads the [Install] section of the file,
    // and its failure does not keep the file in place.
    if (!std::filesystem::remove(unitPath_, ec) && ec) {
      return Error{fmt::format("remove {}: {}", unitPath_.string(), ec.message())};
    }
    return systemctl({"daemon-reload"});
  }

  Status start() override {
    if (Status installed = requireInstalled(); !installed.ok()) return installed;
    // systemctl reports success when asked to start an active unit, so this check is what tells
    // the operator that nothing was done. stop() checks the opposite case for the same reason.
    if (isActive()) return Error{"the service is already running"};
    return systemctl({"start", unitName_});
  }

  Status stop() override {
    if (Status installed = requireInstalled(); !installed.ok()) return installed;
    if (!isActive()) return Error{"the service is not running"};
    return systemctl({"stop", unitName_});
  }

  Status restart() override {
    if (Status installed = requireInstalled(); !installed.ok()) return installed;
    // No check for a running service is needed, as systemctl also starts a unit that was stopped.
    return systemctl({"restart", unitName_});
  }

 private:
  Status requireInstalled() const {
    std::error_code ec;
    if (!std::filesystem::exists(unitPath_, ec)) return Error{"the service is not installed"};
    return success();
  }

  // is-active answers through its exit status, 0 meaning active. If systemctl cannot be run at
  // all, the service counts as not active.
  bool isActive() const {
    const Result<CommandOutput> active =
        runCommand({systemctlProgram_, "is-active", "--quiet", unitName_});
    return active.ok() && active.value().exitStatus == 0;
  }

  // Turns a run of systemctl into a Status. A failure carries the program's own output as its
  // reason or, when it printed nothing, a text such as "exit status 5".
  Status systemctl(std::vector<std::string> args) const {
    args.insert(args.begin(), systemctlProgram_);
    const Result<CommandOutput> ran = runCommand(args);
    if (!ran.ok()) return ran.error();
    if (ran.value().exitStatus != 0) {
      std::string reason = trimmed(ran.value().output);
      if (reason.empty()) reason = fmt::format("exit status {}", ran.value().exitStatus);
      return Error{reason};
    }
    return success();
  }

  // Declaration order is initialisation order: the unit name is built from definition_, and the
  // path from the unit name.
  const ServiceDefinition definition_;
  const std::string systemctlProgram_;
  const std::string unitName_;
  const std::filesystem::path unitPath_;
};

}  // namespace

std::unique_ptr<ServiceManager> makeSystemdServiceManager(const ServiceDefinition& definition,
                                                          SystemdPaths paths) {
  return std::make_unique<SystemdServiceManager>(definition, std::move(paths));
}

}  // namespace solbrane
