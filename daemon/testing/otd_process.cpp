/*
 * Runs otd or a program like it as a child process and gathers its standard output and standard
 * error in one string. spawn() merges this process's environment with the fixture's settings and
 * the test's, starts the child with both outputs on one pipe, and starts a reader thread that
 * appends to output_ under lock_ and signals grew_. start() and waitForOutput() wait on grew_ for
 * some text or for the pipe's end. waitExited() polls waitpid and records the exit status, and
 * runToExit() and stop() build on it.
 */
#include "daemon/testing/otd_process.h"

#include <fcntl.h>
#include <glob.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include "runtime/base/host_facts.h"
#include "runtime/net/socket.h"
#include "runtime/tls/tls_binding.h"

extern char** environ;

namespace ot::testing {

namespace {

using Clock = std::chrono::steady_clock;

// With no slash the directory is "."; "/a/b/test" gives "/a/b".
std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

std::string OtdProcess::besideTheTest(std::string_view name) {
  return directoryOf(executablePath().value_or("./test")) + "/" + std::string(name);
}

std::string OtdProcess::lavapipeManifest() {
  glob_t found{};
  std::string path;
  // Only the first match is taken; with none, VK_ICD_FILENAMES is later set to an empty value.
  if (glob("/usr/share/vulkan/icd.d/lvp_icd.*.json", 0, nullptr, &found) == 0 && found.gl_pathc > 0) {
    path = found.gl_pathv[0];
  }
  globfree(&found);
  return path;
}

uint16_t OtdProcess::freePort() {
  SocketRef probe = listenSocket(0);
  return probe ? socketLocalPort(*probe).value_or(0) : 0;
}

OtdProcess::OtdProcess(Options options) : options_(std::move(options)) {
  // Matches spawn(), where a test's OTD_HOME overrides the temporary directory; the last such
  // entry wins.
  home_ = temporaryHome_.path();
  for (const auto& [name, value] : options_.environment) {
    if (name == "OTD_HOME") home_ = value;
  }
}

OtdProcess::~OtdProcess() { stop(); }

bool OtdProcess::spawn() {
  std::map<std::string, std::string> environment;
  // Entries without '=' are dropped, and a repeated name keeps its last value.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const size_t equals = text.find('=');
    if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
  }
  environment["OTD_HOME"] = temporaryHome_.path();
  environment["OT_TLS_LIB"] = besideTheTest(kTlsLibraryName);
  environment["OT_PAR_WARMUP"] = "0";
  environment["VK_ICD_FILENAMES"] = lavapipeManifest();
  environment["LP_NUM_THREADS"] = "2";
  // Test settings override the fixture's defaults, and unset is applied last, so it can also
  // remove names the fixture set.
  for (const auto& [name, value] : options_.environment) environment[name] = value;
  for (const std::string& name : options_.unset) environment.erase(name);

  std::vector<std::string> arguments;
  arguments.push_back(options_.program.find('/') == std::string::npos
                          ? besideTheTest(options_.program)
                          : options_.program);
  if (options_.arguments) {
    arguments.insert(arguments.end(), options_.arguments->begin(), options_.arguments->end());
  } else {
    // The port is chosen here only when the test gives no arguments; otherwise port_ stays 0 until
    // start() reads the serving line.
    port_ = freePort();
    arguments.insert(arguments.end(), {"-no-mdns", "-port", std::to_string(port_)});
  }

  std::vector<std::string> texts;
  for (const auto& [name, value] : environment) texts.push_back(name + "=" + value);
  std::vector<char*> envp;
  // These pointers point into texts and arguments, which must stay alive until posix_spawn
  // returns.
  for (std::string& text : texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on descriptors 1 and 2, so only those reach the child; the parent
  // then closes its write end so the reader sees end of file once the child's copies close.
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 2);
  const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(pipeEnds[1]);
  if (spawned != 0) {
    pid_ = -1;
    close(pipeEnds[0]);
    return false;
  }
  reader_ = std::thread([this, fd = pipeEnds[0]] { readOutput(fd); });
  return true;
}

void OtdProcess::readOutput(int fd) {
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    // EINTR retries the read; any other error or end of file sets ended_, so waiters stop waiting.
    if (got < 0 && errno == EINTR) continue;
    std::lock_guard<std::mutex> hold(lock_);
    if (got <= 0) {
      ended_ = true;
      grew_.notify_all();
      break;
    }
    output_.append(buffer, static_cast<size_t>(got));
    grew_.notify_all();
  }
  close(fd);
}

bool OtdProcess::waitForOutput(std::string_view text, int32_t withinMs) {
  std::unique_lock<std::mutex> hold(lock_);
  // True only when the text is present; a wake-up caused by the pipe's end gives false.
  return grew_.wait_for(hold, std::chrono::milliseconds(withinMs), [&] {
    return output_.find(text) != std::string::npos || ended_;
  }) && output_.find(text) != std::string::npos;
}

bool OtdProcess::start(int32_t withinMs) {
  if (!spawn()) return false;
  // The whole line, "otd: serving NAME on port N, certificate HEX...": the
  // start-up lines before it end in line feeds of their own.
  {
    std::unique_lock<std::mutex> hold(lock_);
    // The line feed after the prefix has to be there too, so the port and the certificate on that
    // line are complete.
    const auto lineEnded = [&] {
      const size_t at = output_.find("otd: serving ");
      return at != std::string::npos && output_.find('\n', at) != std::string::npos;
    };
    grew_.wait_for(hold, std::chrono::milliseconds(withinMs), [&] { return lineEnded() || ended_; });
    if (!lineEnded()) return false;
  }
  for (const std::string& line : lines()) {
    if (!line.starts_with("otd: serving ")) continue;
    const size_t at = line.find(" on port ");
    const size_t certificate = line.find(", certificate ");
    if (at == std::string::npos || certificate == std::string::npos) return false;
    // The port is the text between " on port " (9 characters) and ", certificate "; the
    // fingerprint is the 64 characters after ", certificate " (14 characters), so "otd: serving x
    // on port 4433, certificate ..." gives 4433.
    port_ = static_cast<uint16_t>(std::stoul(line.substr(at + 9, certificate - at - 9)));
    fingerprint_ = line.substr(certificate + 14, 64);
    return true;
  }
  return false;
}

bool OtdProcess::waitExited(int32_t withinMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(withinMs);
  for (;;) {
    int status = 0;
    const pid_t ended = waitpid(pid_, &status, WNOHANG);
    if (ended == pid_) {
      // A death by signal is given as 128 plus the signal number, so SIGKILL (9) gives 137.
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = -1;
      if (reader_.joinable()) reader_.join();
      return true;
    }
    // If waitpid fails, for example because there is no such child, the wait ends with false.
    if (ended < 0 || Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int OtdProcess::runToExit(int32_t withinMs) {
  if (!spawn()) return -1;
  if (waitExited(withinMs)) return exitStatus_;
  stop();
  return -1;
}

void OtdProcess::stop() {
  // The reader is joined in every case, since the pipe reaches its end once the child is gone.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    if (!waitExited(5000)) {
      kill(pid_, SIGKILL);
      waitExited(5000);
    }
  }
  if (reader_.joinable()) reader_.join();
}

std::string OtdProcess::output() const {
  std::lock_guard<std::mutex> hold(lock_);
  return output_;
}

std::vector<std::string> OtdProcess::lines() const {
  std::vector<std::string> all;
  std::istringstream text(output());
  for (std::string line; std::getline(text, line);) all.push_back(line);
  return all;
}

}  // namespace ot::testing
