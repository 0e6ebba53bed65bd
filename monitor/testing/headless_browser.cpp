/*
 * Runs a node script as a child process and returns what it printed and how it exited.
 * missingPiece checks the prerequisites first. runBrowserScript then builds argv and an
 * environment naming the runner module, and spawns node in a process group of its own with stdout
 * and stderr on one pipe. It reads that pipe until end-of-file or the deadline, kills the whole
 * group and reaps the child. sourcePath anchors every path at OT_SOURCE_DIR.
 */
#include "monitor/testing/headless_browser.h"

#include <cerrno>
#include <csignal>
#include <filesystem>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/base/clock.h"

extern char** environ;

namespace ot::testing {
namespace {

constexpr const char* kNode = "/usr/bin/node";
constexpr const char* kChromium = "/usr/bin/chromium";

std::string browserDir() { return sourcePath("monitor/testing/browser"); }

// Why the runner cannot run here, or "".
std::string missingPiece() {
  // Checked in order: node, chromium, then playwright-core; only the first absent one is reported.
  for (const std::string& needed :
       {std::string(kNode), std::string(kChromium), browserDir() + "/node_modules/playwright-core"}) {
    if (!std::filesystem::exists(needed)) return needed + " is missing: run tools/setup.sh";
  }
  return "";
}

}  // namespace

std::string sourcePath(const std::string& relative) { return std::string(OT_SOURCE_DIR) + "/" + relative; }

BrowserRun runBrowserScript(const std::string& script, const std::vector<std::string>& args,
                            int timeLimitMs) {
  BrowserRun run;
  if (std::string missing = missingPiece(); !missing.empty()) {
    run.output = missing;
    return run;
  }
  int pipeFds[2];
  // Close-on-exec keeps both original ends out of the child; the dup2 copies on fds 1 and 2
  // survive the exec.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    run.output = "no pipe";
    return run;
  }
  std::vector<std::string> words = {kNode, script};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings in words, so words must not change or go away until posix_spawn
  // returns.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // The runner entry comes first and any inherited OT_BROWSER_RUNNER is dropped, so the script
  // sees exactly one.
  std::vector<std::string> environment = {"OT_BROWSER_RUNNER=" + browserDir() + "/browser.js"};
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("OT_BROWSER_RUNNER=")) environment.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A group of its own, so a stop reaches the browser the script started.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child's pid its group id, which is what kill(-pid, ...) targets.
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, kNode, &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // Without closing the parent's write end, read never sees end-of-file and every run would last
  // until the deadline.
  close(pipeFds[1]);
  if (spawned != 0) {
    close(pipeFds[0]);
    run.output = "node would not start";
    return run;
  }
  // For example, 60000 ms gives a deadline 60,000,000 µs ahead; widening first keeps the product
  // out of int range.
  const int64_t deadline = monotonicMicros() + int64_t{timeLimitMs} * 1000;
  bool stopped = false;
  for (;;) {
    // Truncated to whole ms, so less than 1 ms left counts as expired.
    const int64_t leftMs = (deadline - monotonicMicros()) / 1000;
    if (leftMs <= 0) {
      kill(-pid, SIGKILL);
      stopped = true;
      break;
    }
    pollfd entry{pipeFds[0], POLLIN, 0};
    const int ready = poll(&entry, 1, static_cast<int>(leftMs));
    if (ready < 0 && errno == EINTR) continue;
    // A poll timeout goes back to the deadline check, which then stops the group.
    if (ready <= 0) continue;
    char buffer[4096];
    const ssize_t got = read(pipeFds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // 0 means every writer, including the script's descendants, has closed the pipe.
    if (got <= 0) break;
    run.output.append(buffer, static_cast<size_t>(got));
  }
  close(pipeFds[0]);
  // What the script left of its browser goes with it.
  kill(-pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // exitStatus stays -1 when stopped or when the child died by a signal, since only WIFEXITED sets
  // it.
  if (stopped) {
    run.output += "\n(stopped after " + std::to_string(timeLimitMs) + " ms)";
  } else if (WIFEXITED(status)) {
    run.exitStatus = WEXITSTATUS(status);
  }
  return run;
}

}  // namespace ot::testing
