// Serial queues on their threads, the repeating timer on the virtual clock, and the virtual
// executor itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "dispatch/fake/virtual_dispatcher.h"
#include "dispatch/repeating_timer.h"
#include "dispatch/serial_queue.h"

namespace {

using namespace std::chrono_literals;
using vdispatch::Nanoseconds;

// Submission runs 4, 3, 1, 2 with deadlines of 60, 30, 0 and 0 ms, so the expected 1, 2, 3, 4
// needs both rules: the earlier deadline goes first, and the two immediate tasks keep the order
// they were submitted in.
TEST(SerialQueue, RunsTasksOneAtATimeByDeadlineThenSubmission) {
  vdispatch::SerialQueue queue("com.example.test", vdispatch::QualityOfService::user_initiated);
  EXPECT_EQ(queue.label(), "com.example.test");
  EXPECT_EQ(queue.quality_of_service(), vdispatch::QualityOfService::user_initiated);
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  // The closure outlives the call that makes it, so n is copied while the shared state is captured
  // by reference. fetch_add returns the count before the addition: anything but 0 means another
  // task is still inside, and the 1 ms sleep widens the window in which an overlap would show.
  const auto record = [&](int n) {
    return [&, n] {
      if (running.fetch_add(1) != 0) overlapped = true;
      std::this_thread::sleep_for(1ms);
      {
        std::lock_guard lock(mutex);
        order.push_back(n);
      }
      running.fetch_sub(1);
    };
  };
  queue.async_after(60ms, record(4));
  queue.async_after(30ms, record(3));
  queue.async(record(1));
  queue.async(record(2));
  // Taken before the 90 ms task is submitted, so that its deadline cannot fall earlier than start
  // + 90 ms.
  const auto start = std::chrono::steady_clock::now();
  std::promise<void> last;
  queue.async_after(90ms, [&] { last.set_value(); });
  // The promise is set by the task with the latest deadline. Once it is ready the four recorded
  // tasks have finished, which is why order can be read below without the mutex.
  ASSERT_EQ(last.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_FALSE(overlapped);
}

TEST(SerialQueue, SyncWaitsForItsTaskAndRunsAtOnceFromTheQueueItself) {
  vdispatch::SerialQueue queue("sync");
  std::thread::id ran_on;
  queue.sync([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_NE(ran_on, std::this_thread::get_id());
  int inner = 0;
  // The inner sync is called on the queue's own thread. If it waited for its turn it would wait
  // for the outer task, which waits for it, and neither would end.
  queue.sync([&] { queue.sync([&] { inner = 1; }); });
  EXPECT_EQ(inner, 1);
  EXPECT_THROW(queue.sync([] { throw std::runtime_error("thrown"); }), std::runtime_error);
  queue.sync([] {});  // a task that threw leaves the queue working
}

TEST(SerialQueue, DroppedWhenDestroyedEvenFromOneOfItsOwnTasks) {
  std::atomic<bool> late_ran{false};
  {
    vdispatch::SerialQueue queue("dropped");
    // The block ends long before the 10 s are up, so the destructor meets a task that is still
    // waiting. late_ran is declared outside the block to outlive the queue.
    queue.async_after(10s, [&] { late_ran = true; });
  }
  EXPECT_FALSE(late_ran);

  // The task holds the queue's last owner, as a stream's closure may hold its stream.
  auto queue = std::make_shared<std::unique_ptr<vdispatch::SerialQueue>>(std::make_unique<vdispatch::SerialQueue>("self"));
  std::promise<void> destroyed;
  (*queue)->async([queue, &destroyed] {
    // Destroys the queue on the thread that is running this very task. The closure goes on
    // afterwards, so the promise is set only if the destructor returned instead of waiting for its
    // own thread.
    queue->reset();
    destroyed.set_value();
  });
  EXPECT_EQ(destroyed.get_future().wait_for(5s), std::future_status::ready);
}

TEST(RepeatingTimer, FiresAtOnceThenKeepsItsPhaseAndCoalescesMissedDeadlines) {
  vdispatch::VirtualDispatcher dispatcher(Nanoseconds(1000));
  auto queue = dispatcher.make_serial_queue("timer", vdispatch::QualityOfService::unspecified);
  std::vector<Nanoseconds> fired;
  bool busy_once = false;
  vdispatch::RepeatingTimer timer(*queue, 33ms, 4ms, [&] {
    fired.push_back(dispatcher.clock().now());
    if (busy_once) {
      busy_once = false;
      // Moves the virtual clock from inside the handler, which is how a slow handler looks to the
      // timer.
      dispatcher.virtual_clock().set(dispatcher.clock().now() + 100ms);  // a handler that overran
    }
  });
  EXPECT_EQ(timer.interval(), 33ms);
  EXPECT_EQ(timer.leeway(), 4ms);
  // Runs the first firing without moving the clock, so it is stamped t0; the 66 ms after it hold
  // two more periods.
  dispatcher.run_due();
  dispatcher.advance(66ms);
  const Nanoseconds t0(1000);
  EXPECT_EQ(fired, (std::vector<Nanoseconds>{t0, t0 + 33ms, t0 + 66ms}));

  fired.clear();
  busy_once = true;
  dispatcher.advance(33ms);  // fires at 99 ms and runs until 199 ms: 132, 165 and 198 are missed
  dispatcher.advance(100ms);
  // 231 is 7 x 33, the first multiple of the period after 199. A timer that counted anew from the
  // late firing would give 232.
  EXPECT_EQ(fired, (std::vector<Nanoseconds>{t0 + 99ms, t0 + 199ms, t0 + 231ms, t0 + 264ms, t0 + 297ms}))
      << "the missed deadlines fire once, at once, and the phase is kept";

  fired.clear();
  timer.cancel();
  dispatcher.advance(1s);
  EXPECT_TRUE(fired.empty());
}

TEST(RepeatingTimer, AFirstDelayPutsOffTheFirstDeadlineAndThePhaseRunsFromIt) {
  vdispatch::VirtualDispatcher dispatcher(Nanoseconds(1000));
  auto queue = dispatcher.make_serial_queue("timer", vdispatch::QualityOfService::unspecified);
  std::vector<Nanoseconds> fired;
  vdispatch::RepeatingTimer timer(*queue, 33ms, 4ms, [&] { fired.push_back(dispatcher.clock().now()); }, 20ms);
  dispatcher.run_due();
  EXPECT_TRUE(fired.empty());
  // Deadlines are 20, 53 and 86 ms after the start, and 60 ms reaches the first two.
  dispatcher.advance(60ms);
  const Nanoseconds t0(1000);
  EXPECT_EQ(fired, (std::vector<Nanoseconds>{t0 + 20ms, t0 + 53ms}));
}

TEST(RepeatingTimer, CancelledFromItsOwnHandlerFiresNoMore) {
  vdispatch::VirtualDispatcher dispatcher;
  auto queue = dispatcher.make_serial_queue("timer", vdispatch::QualityOfService::unspecified);
  int fired = 0;
  std::unique_ptr<vdispatch::RepeatingTimer> timer;
  timer = std::make_unique<vdispatch::RepeatingTimer>(*queue, 10ms, 1ms, [&] {
    // The second firing destroys the timer whose handler is running. The rest of the virtual
    // second would hold many more 10 ms deadlines, so a count of 2 shows that nothing was
    // scheduled again.
    if (++fired == 2) timer.reset();
  });
  dispatcher.advance(1s);
  EXPECT_EQ(fired, 2);
}

TEST(VirtualDispatcher, RunsWhatIsDueInOrderWithTheClockAtEachDeadline) {
  vdispatch::VirtualDispatcher dispatcher;
  auto a = dispatcher.make_serial_queue("a", vdispatch::QualityOfService::unspecified);
  auto b = dispatcher.make_serial_queue("b", vdispatch::QualityOfService::user_initiated);
  std::vector<std::pair<char, Nanoseconds>> ran;
  a->async_after(20ms, [&] {
    ran.push_back({'a', dispatcher.clock().now()});
    // Submitted at 20 ms with no delay, so it falls due at 20 ms and still runs within the same
    // advance.
    a->async_after(0ms, [&] { ran.push_back({'c', dispatcher.clock().now()}); });
  });
  b->async_after(10ms, [&] { ran.push_back({'b', dispatcher.clock().now()}); });
  b->async_after(50ms, [&] { ran.push_back({'x', dispatcher.clock().now()}); });
  EXPECT_EQ(dispatcher.pending(), (std::vector<Nanoseconds>{10ms, 20ms, 50ms}));
  dispatcher.advance(30ms);
  EXPECT_EQ(ran, (std::vector<std::pair<char, Nanoseconds>>{{'b', 10ms}, {'a', 20ms}, {'c', 20ms}}));
  EXPECT_EQ(dispatcher.clock().now(), 30ms);
  a->async([&] { ran.push_back({'d', dispatcher.clock().now()}); });
  b->async([&] { ran.push_back({'e', dispatcher.clock().now()}); });
  // Task d is ahead on the same queue and runs first; e is on the other queue and stays waiting
  // until run_due.
  a->sync([&] { ran.push_back({'s', dispatcher.clock().now()}); });
  EXPECT_EQ(ran.back(), std::make_pair('s', Nanoseconds(30ms)));
  EXPECT_EQ(ran[ran.size() - 2], std::make_pair('d', Nanoseconds(30ms))) << "a sync task waits for its queue only";
  dispatcher.run_due();
  // The 50 ms task of b is still pending here, as the clock stands at 30 ms. The dispatcher goes
  // on listing the queue itself after its destruction, in order of creation.
  b.reset();  // a queue's waiting tasks go with it
  EXPECT_TRUE(dispatcher.pending().empty());
  ASSERT_EQ(dispatcher.queues().size(), 2u);
  EXPECT_EQ(dispatcher.queues()[1].label, "b");
  EXPECT_EQ(dispatcher.queues()[1].quality, vdispatch::QualityOfService::user_initiated);
}

}  // namespace
