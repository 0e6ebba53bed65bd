/*
 * Runs one otwatch child process for a test. spawn forks and execs it with an environment merged
 * from the fixture's defaults, the test's overrides and the inherited environment. A reader thread
 * appends the child's merged stdout and stderr to output_ under lock_ and signals grew_. start and
 * runToExit both spawn and then wait, on output or on exit. waitExited polls waitpid, records
 * status_, clears pid_ and joins the reader, while stop (also run by spawn and the destructor)
 * escalates from SIGTERM to SIGKILL. pid_, status_ and reader_ are used without the lock, so only
 * one thread may call these.
 */
#include "monitor/testing/otwatch_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace ot::testing {
namespace {

std::string testDirectory() {
  std::error_code error;
  // On error the path is empty, so program() becomes "/otwatch".
  return std::filesystem::read_symlink("/proc/self/exe", error).parent_path().string();
}

// A listener on 127.0.0.1:port, or -1.
int bindLoopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  // Nothing connects, so a backlog of 1 is enough; port 0 lets the kernel choose.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t boundPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  // 0 on failure, which freePortPair treats as unusable.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

}  // namespace

OtwatchProcess::OtwatchProcess(Options options) : options_(std::move(options)) {}

OtwatchProcess::~OtwatchProcess() { stop(); }

std::string OtwatchProcess::program() { return testDirectory() + "/otwatch"; }
std::string OtwatchProcess::page() { return testDirectory() + "/otwatch.html"; }

uint16_t OtwatchProcess::freePortPair() {
  // Up to 50 tries: for example, the kernel picks 40000 and binding 40001 succeeds, so 40000 is
  // returned. Both sockets are closed before returning, so the pair is only free as of this check.
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int first = bindLoopback(0);
    // If even a kernel-chosen port cannot be bound, it gives up at once with 0.
    if (first < 0) return 0;
    const uint16_t port = boundPort(first);
    // 65535 has no successor, so that pick is discarded and retried.
    const int second = port != 0 && port < 65535 ? bindLoopback(static_cast<uint16_t>(port + 1)) : -1;
    ::close(first);
    if (second >= 0) {
      ::close(second);
      return port;
    }
  }
  return 0;
}

bool OtwatchProcess::spawn() {
  // Reaps any earlier child and joins its reader first; assigning to reader_ while it is still
  // joinable would call std::terminate.
  stop();
  {
    std::lock_guard<std::mutex> hold(lock_);
    output_.clear();
  }
  std::vector<std::pair<std::string, std::string>> settings = {
      {"OTWATCH_PAGE", page()}, {"OT_PAR_WARMUP", "0"}, {"OTK_SETTINGS_DIR", settings_.path()}};
  for (const auto& [name, value] : options_.environment) {
    bool replaced = false;
    for (auto& setting : settings) {
      if (setting.first == name) {
        setting.second = value;
        replaced = true;
      }
    }
    if (!replaced) settings.emplace_back(name, value);
  }
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    bool replaced = false;
    // Inherited entries for any setting's name are dropped, so each setting appears once, with the
    // merged value.
    for (const auto& [name, value] : settings) replaced |= text.starts_with(name + "=");
    if (!replaced) environment.emplace_back(text);
  }
  for (const auto& [name, value] : settings) environment.push_back(name + "=" + value);
  std::vector<std::string> arguments = {program()};
  arguments.insert(arguments.end(), options_.arguments.begin(), options_.arguments.end());
  // argv and envp are built before fork, so the child only calls dup2, execve and _exit.
  std::vector<char*> argv, envp;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return false;
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    return false;
  }
  // If execve fails, the child exits with 127, which waitExited records as the status.
  if (child == 0) {
    ::dup2(pipeEnds[1], 1);
    ::dup2(pipeEnds[1], 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(pipeEnds[1]);
  // Once the parent's write end is closed, the reader gets end-of-file when the child and its
  // inheritors exit.
  pid_ = child;
  // Reset so runToExit cannot return a previous run's status.
  status_ = -1;
  reader_ = std::thread([this, fd = pipeEnds[0]] {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard<std::mutex> hold(lock_);
      output_.append(buffer, static_cast<size_t>(n));
      grew_.notify_all();
    }
    ::close(fd);
  });
  return true;
}

bool OtwatchProcess::start(int32_t withinMs) {
  if (!spawn()) return false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(withinMs);
  while (std::chrono::steady_clock::now() < end) {
    // Polls for the banner in 50 ms slices so an early exit is caught by waitExited(0), then
    // allows 1 s for the rest of the banner line.
    if (waitForOutput("otwatch: the page at ", 50)) return waitForOutput("\n", 1000);
    if (waitExited(0)) return false;
  }
  return false;
}

int OtwatchProcess::runToExit(int32_t withinMs) {
  if (!spawn()) return -1;
  // On timeout, stop kills and reaps the child, and -1 is returned.
  if (!waitExited(withinMs)) {
    stop();
    return -1;
  }
  return status_;
}

bool OtwatchProcess::waitExited(int32_t withinMs) {
  if (pid_ < 0) return true;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(withinMs);
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // Death by a signal maps to 128 plus its number, e.g. SIGTERM (15) gives 143.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = -1;
      if (reader_.joinable()) reader_.join();
      return true;
    }
    // Any waitpid failure other than EINTR counts as exited; status_ keeps its earlier value.
    if (done < 0 && errno != EINTR) {
      pid_ = -1;
      if (reader_.joinable()) reader_.join();
      return true;
    }
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void OtwatchProcess::stop() {
  // pid_ is -1 when no child is running, so only the join below happens.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    if (!waitExited(5000)) {
      ::kill(pid_, SIGKILL);
      waitExited(60000);
    }
  }
  if (reader_.joinable()) reader_.join();
}

std::string OtwatchProcess::output() const {
  std::lock_guard<std::mutex> hold(lock_);
  return output_;
}

bool OtwatchProcess::waitForOutput(std::string_view text, int32_t withinMs) {
  std::unique_lock<std::mutex> hold(lock_);
  // The predicate is checked before any wait and searches the whole output since spawn, so earlier
  // text matches at once.
  return grew_.wait_for(hold, std::chrono::milliseconds(withinMs),
                        [&] { return output_.find(text) != std::string::npos; });
}

}  // namespace ot::testing
