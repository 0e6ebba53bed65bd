/*
 * Runs the daemon's accept loop on a thread of this fixture. start() installs the loopback TLS
 * server context, listens on a port the system picks, and spins acceptOne until stop_ is set.
 * connectionsEnded() sets stop_, joins that thread, then polls the loop until its connections
 * finish or the deadline passes, and the destructor expects that to succeed.
 */
#include "daemon/testing/in_process_daemon.h"

#include <gtest/gtest.h>

#include <chrono>

#include "daemon/start/daemon_program.h"
#include "runtime/testing/loopback_tls.h"

namespace ot::testing {

InProcessDaemon::InProcessDaemon(GpuWorkers gpus)
    : gpus_(std::make_shared<const GpuWorkers>(std::move(gpus))) {}

bool InProcessDaemon::start() {
  mapLargeBuffersOnTheirOwn();
  if (!tlsAvailable() || !LoopbackTls::get().ready()) return false;
  state_.serverContext.store(LoopbackTls::get().serverContext());
  listener_ = listenSocket(0);
  if (!listener_) return false;
  port_ = socketLocalPort(*listener_).value_or(0);
  const std::string name = gpus_->empty() ? std::string() : gpus_->front()->name();
  loop_ = std::make_unique<AcceptLoop>(state_, gpus_, name);
  acceptor_ = std::thread([this] {
    while (!stop_) loop_->acceptOne(*listener_, 20);
  });
  return port_ != 0;
}

bool InProcessDaemon::connectionsEnded(int32_t timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // The loop belongs to the accepting thread: it stops first.
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  // Polls every 5 ms; when start() returned before building the loop there is nothing to wait for,
  // and the call returns true.
  while (loop_ && !loop_->allDone()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

InProcessDaemon::~InProcessDaemon() {
  // A connection thread still running would use this state once it is gone.
  EXPECT_TRUE(connectionsEnded()) << "a connection of the daemon did not end";
}

}  // namespace ot::testing
