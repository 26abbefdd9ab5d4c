// The built-in back-end, for machines without a service manager: the service is a detached
// process whose pid is kept in a file. Its state lives in the folder "service" under the
// installation directory: <name>.service marks the installation, <name>.pid the running
// process, and <name>.out receives its console output.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/file_io.h"
#include "core/system_error.h"
#include "install/directory_tree.h"
#include "shell/service_control.h"

namespace solbrane {
namespace fs = std::filesystem;
namespace {

// Stopping polls at kPollInterval until this much time has passed, so a service that ignores
// SIGTERM gets about 600 looks (30 s / 50 ms) before stop() gives up.
constexpr auto kStopTimeout = std::chrono::seconds(30);
constexpr auto kPollInterval = std::chrono::milliseconds(50);
// Every start and restart takes at least this long. A service that fails later than this is still
// reported as started.
constexpr auto kStartCheckDelay = std::chrono::milliseconds(300);

// The numeric identity the child switches to. It is resolved before the fork, because the account
// lookups are not async-signal-safe.
struct Account {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
};

// Resolves a name to its user id, primary group and full group list. A failed lookup and a name
// that does not exist give the same error.
Result<Account> lookUpAccount(const std::string& name) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return Error{fmt::format("unknown account \"{}\"", name)};
  }
  Account account{entry.pw_uid, entry.pw_gid, std::vector<gid_t>(64)};
  int count = static_cast<int>(account.groups.size());
  // With more than 64 groups the call returns -1 and sets count to the number needed: for 70
  // groups the vector grows to 70 and the second call fills it. With 3 groups count becomes 3, and
  // the resize below drops the 61 unused entries.
  if (getgrouplist(name.c_str(), entry.pw_gid, account.groups.data(), &count) < 0) {
    account.groups.resize(static_cast<size_t>(count));
    getgrouplist(name.c_str(), entry.pw_gid, account.groups.data(), &count);
  }
  account.groups.resize(static_cast<size_t>(count));
  return account;
}

class BuiltinServiceManager final : public ServiceManager {
 public:
  explicit BuiltinServiceManager(ServiceDefinition definition)
      : definition_(std::move(definition)),
        folder_(definition_.installDir / "service"),
        marker_(folder_ / (definition_.name + ".service")),
        pidFile_(folder_ / (definition_.name + ".pid")),
        outFile_(folder_ / (definition_.name + ".out")) {}

  Status install() override {
    std::error_code ec;
    // The marker alone decides whether the service counts as installed. It is written last, so a
    // failure to make the folder leaves nothing that looks like an installation.
    if (fs::exists(marker_, ec)) return Error{"the service already exists"};
    if (Status made = makeDirectories(folder_, fs::perms::owner_all); !made.ok()) return made;
    const std::string contents = fmt::format("executable={}\nuser={}\n",
                                             definition_.executable.string(), definition_.userName);
    return writeFileAtomically(marker_, contents, 0600);
  }

  Status uninstall() override {
    if (Status installed = requireInstalled(); !installed.ok()) return installed;
    // Removing the folder also deletes the pid file, without which a live process could no longer
    // be found or stopped. The console output goes with it.
    if (runningPid()) return Error{"the service is still running"};
    std::error_code ec;
    fs::remove_all(folder_, ec);
    if (ec) return Error{fmt::format("remove {}: {}", folder_.string(), ec.message())};
    return success();
  }

  Status start() override {
    if (Status installed = requireInstalled(); !installed.ok()) return installed;
    if (runningPid()) return Error{"the service is already running"};
    return launch();
  }

  Status stop() override {
    if (Status installed = requireInstalled(); !installed.ok()) return installed;
    const std::optional<pid_t> pid = runningPid();
    if (!pid) return Error{"the service is not running"};
    // ESRCH means the process ended after runningPid() saw it, which is the wanted result, so the
    // wait below simply finishes at once.
    if (::kill(*pid, SIGTERM) != 0 && errno != ESRCH) {
      return Error{fmt::format("signal process {}: {}", *pid, errnoText(errno))};
    }
    // The steady clock keeps the limit at 30 seconds even if the system time is changed during the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
    while (isOurProcess(*pid)) {
      if (std::chrono::steady_clock::now() > deadline) {
        return Error{
            fmt::format("the service did not stop within {} seconds", kStopTimeout.count())};
      }
      std::this_thread::sleep_for(kPollInterval);
    }
    std::error_code ec;
    // Reached only once the process is gone. After a timeout the pid file stays, so a later stop()
    // can find the process again.
    fs::remove(pidFile_, ec);
    return success();
  }

  // A stopped service is simply launched, so unlike stop() this does not fail when nothing is
  // running.
  Status restart() override {
    if (Status installed = requireInstalled(); !installed.ok()) return installed;
    if (runningPid()) {
      if (Status stopped = stop(); !stopped.ok()) return stopped;
    }
    return launch();
  }

 private:
  Status requireInstalled() const {
    std::error_code ec;
    if (!fs::exists(marker_, ec)) return Error{"the service is not installed"};
    return success();
  }

  // A live process of this executable (not a zombie, not a reused pid).
  bool isOurProcess(pid_t pid) const {
    std::error_code ec;
    // The link cannot be read for a process that has ended or is a zombie, so both count as not
    // running. A pid since taken by another program fails the path comparison.
    const fs::path exe = fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
    if (ec) return false;
    fs::path expected = fs::weakly_canonical(definition_.executable, ec);
    return exe == expected || exe == definition_.executable;
  }

  // Gives the pid only if it is still alive as this service. A missing, empty or non-numeric file
  // and a stale pid all mean "not running", so a pid file left by a crash does not block the next
  // start.
  std::optional<pid_t> runningPid() const {
    const Result<std::string> text = readWholeFile(pidFile_);
    if (!text.ok()) return std::nullopt;
    char* end = nullptr;
    const long pid = std::strtol(text.value().c_str(), &end, 10);
    if (pid <= 0 || end == text.value().c_str()) return std::nullopt;
    if (!isOurProcess(static_cast<pid_t>(pid))) return std::nullopt;
    return static_cast<pid_t>(pid);
  }

  // Callers have already checked that the service is installed and that no earlier process is
  // running.
  Status launch() {
    std::optional<Account> account;
    if (!definition_.userName.empty()) {
      Result<Account> found = lookUpAccount(definition_.userName);
      if (!found.ok()) return found.error();
      account = std::move(found.value());
    }
    // Opened before the account switch, so the service's account needs no access to this 0600
    // file. O_CLOEXEC closes this descriptor at exec, while the copies made by dup2 stay open as
    // standard output and error.
    const int out = ::open(outFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out < 0) return Error{fmt::format("open {}: {}", outFile_.string(), errnoText(errno))};
    // The strings are built before the fork because allocating memory in the child is not
    // async-signal-safe.
    const std::string executable = definition_.executable.string();
    const std::string workDir = definition_.installDir.string();

    const pid_t pid = ::fork();
    if (pid < 0) {
      ::close(out);
      return Error{fmt::format("fork: {}", errnoText(errno))};
    }
    if (pid == 0) {
      // Child: only async-signal-safe calls until exec.
      ::setsid();
      // An exec keeps the signal mask, so signals blocked in the calling process would stay
      // blocked in the service.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);  // NOLINT(concurrency-mt-unsafe): one thread
      const int in = ::open("/dev/null", O_RDONLY);
      if (in >= 0) ::dup2(in, STDIN_FILENO);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
      if (account) {
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups.
        if (::setgroups(account->groups.size(), account->groups.data()) != 0 ||
            ::setgid(account->gid) != 0 || ::setuid(account->uid) != 0) {
          ::_exit(126);
        }
      }
      // Exit code 126 stands for a failed preparation and 127 for a failed exec. The parent shows
      // either one in its start error.
      if (::chdir(workDir.c_str()) != 0) ::_exit(126);
      char* const argv[] = {const_cast<char*>(executable.c_str()), nullptr};
      ::execv(executable.c_str(), argv);
      ::_exit(127);
    }
    ::close(out);

    if (Status written = writeFileAtomically(pidFile_, fmt::format("{}\n", pid), 0600);
        !written.ok()) {
      return written;
    }
    // A service that cannot even start (bad configuration, port in use) ends at once: say so
    // instead of reporting a start that did not happen.
    std::this_thread::sleep_for(kStartCheckDelay);
    int status = 0;
    // With WNOHANG the call returns 0 while the child still runs, which counts as a successful
    // start. It returns the pid only when the child has ended.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      std::error_code ec;
      fs::remove(pidFile_, ec);
      // A signal is shown the way a shell does it: a child killed by SIGKILL (9) gives 137.
      const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return Error{fmt::format("the service ended at start with exit status {} (see {})", code,
                               outFile_.string())};
    }
    return success();
  }

  // Members are initialised in this order and the paths are built from definition_ and folder_, so
  // those two must stay in front.
  const ServiceDefinition definition_;
  const fs::path folder_;
  const fs::path marker_;
  const fs::path pidFile_;
  const fs::path outFile_;
};

}  // namespace

std::unique_ptr<ServiceManager> makeBuiltinServiceManager(const ServiceDefinition& definition) {
  return std::make_unique<BuiltinServiceManager>(definition);
}

}  // namespace solbrane
