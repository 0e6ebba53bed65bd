#include "runtime/base/thread.h"

#include <future>
#include <stop_token>
#include <thread>
#include <pthread.h>

#include <gtest/gtest.h>

#include "runtime/base/clock.h"

namespace ot {
namespace {

// A gate the test opens; it outlives the thread.
struct Gate {
  Mutex lock;
  Condition wake;
  bool open = false;  // guarded by lock
};

struct Context {
  Gate* gate;
  int value;
  AtomicInt* seen;  // where the thread leaves value
};

void readAfterTheGateOpens(const std::shared_ptr<Context>& context) {
  {
    std::unique_lock<Mutex> hold(context->gate->lock);
    context->gate->wake.wait(hold, [&] { return context->gate->open; });
  }
  context->seen->store(context->value);
}

// The thread keeps its context alive after the caller has let go of it;
// under AddressSanitizer a weak hold would show as a use after free.
TEST(StartThread, HoldsItsContextUntilItsCodeReturns) {
  Gate gate;
  AtomicInt seen{0};
  auto context = std::make_shared<Context>(Context{&gate, 41, &seen});
  std::weak_ptr<Context> watch = context;
  std::optional<Thread> thread = startThread(readAfterTheGateOpens, std::move(context));
  ASSERT_TRUE(thread.has_value());
  EXPECT_FALSE(watch.expired()) << "only the thread holds the context now";
  {
    std::lock_guard<Mutex> hold(gate.lock);
    gate.open = true;
  }
  gate.wake.notify_all();
  threadJoin(*thread);
  EXPECT_EQ(seen.load(), 41);
  EXPECT_TRUE(watch.expired()) << "the context goes with the thread's code";
  threadJoin(*thread);  // a second join does nothing
}

TEST(StartThread, DetachedThreadRunsToItsEnd) {
  std::promise<int> done;
  std::future<int> result = done.get_future();
  std::optional<Thread> thread = startThread([&done] { done.set_value(7); });
  ASSERT_TRUE(thread.has_value());
  threadDetach(*thread);
  EXPECT_EQ(result.get(), 7);
}

TEST(StartThread, ADroppedThreadIsDetachedNotEnded) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  {
    std::optional<Thread> thread = startThread([&done] {
      sleepMilliseconds(20);
      done.set_value();
    });
    ASSERT_TRUE(thread.has_value());
  }
  finished.get();
}

// In a child process: makes every new thread ask for more stack than the
// address space has, then tries to start one; exits 0 when the answer was
// none and the code never ran.
void startWithoutRoomForAStack() {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, size_t{1} << 46);
  pthread_setattr_default_np(&attributes);
  std::atomic<bool> ran{false};
  std::optional<Thread> thread = startThread([&ran] { ran = true; });
  std::exit(!thread.has_value() && !ran ? 0 : 1);
}

TEST(StartThread, AnswersNoneWhenNoThreadStarts) {
  EXPECT_EXIT(startWithoutRoomForAStack(), ::testing::ExitedWithCode(0), "");
}

TEST(Mutex, TryLockFailsWhileHeldElsewhere) {
  Mutex lock;
  lock.lock();
  std::optional<Thread> thread = startThread([&lock] { EXPECT_FALSE(lock.try_lock()); });
  ASSERT_TRUE(thread.has_value());
  threadJoin(*thread);
  lock.unlock();
}

TEST(SleepUnlessStopped, SleepsItsTimeOrEndsAtTheStop) {
  std::stop_source source;
  const int64_t start = monotonicMicros();
  EXPECT_TRUE(sleepUnlessStopped(30, source.get_token()));
  EXPECT_GE(monotonicMicros() - start, 30000);

  // A stop from another thread ends a long sleep at once.
  std::thread stopper([&source] {
    sleepMilliseconds(20);
    source.request_stop();
  });
  const int64_t asleep = monotonicMicros();
  EXPECT_FALSE(sleepUnlessStopped(60000, source.get_token()));
  EXPECT_LT(monotonicMicros() - asleep, 30'000'000);
  stopper.join();
  EXPECT_FALSE(sleepUnlessStopped(60000, source.get_token()));  // stopped already
}

}  // namespace
}  // namespace ot
