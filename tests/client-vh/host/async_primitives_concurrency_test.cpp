/*
 * Exercises the coroutine primitives (a bounded broadcast queue, a notify primitive, a one-shot
 * slot, a multi-sender channel and an async mutex), mostly with sends or drops coming from plain
 * threads while coroutines wait on an asio context started by run_async. Each test builds a
 * primitive, drives it, and checks what the receiving side reports: items, lag counts, empty or
 * closed. Races against timers use the awaitable_operators ||, where variant index 0 means the
 * primitive finished first and 1 means the timer did. Where a std::jthread drops the last sender,
 * the coroutine joins that thread before it returns, so the thread's wake-up post completes while
 * the context is still running.
 */
#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "host/async/async_mutex.hpp"
#include "host/async/broadcast.hpp"
#include "host/async/channel.hpp"
#include "host/async/notify.hpp"
#include "host/async/oneshot.hpp"
#include "support/async_run.hpp"

namespace tarvellon {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using async::AsyncMutex;
using async::Broadcast;
using async::BroadcastStatus;
using async::Channel;
using async::Notify;
using async::Oneshot;
using async::SendOutcome;
using async::TryRecv;
using test::run_async;
using test::sleep_for;

// ---- Broadcast ----

TEST(Broadcast, LaggingReceiverLosesOldestAndIsToldHowMany) {
  // Each row sends 0..sent-1 before any read, so only the newest min(sent, capacity) items survive
  // and missed is sent minus capacity when sent exceeds it. For example, with capacity 4 and 11
  // sent, 7 are missed and 7..10 remain. That is also why first_item equals missed in every row.
  struct Case {
    std::size_t capacity;
    int sent;
    std::uint64_t missed;  // 0: no lag report expected
    int first_item;
  } cases[] = {
      {4, 3, 0, 0},   // within capacity
      {4, 4, 0, 0},   // exactly full
      {4, 5, 1, 1},   // one too many: item 0 lost
      {4, 11, 7, 7},  // far behind: only the last 4 remain
      {1, 3, 2, 2},
  };
  for (const auto& c : cases) {
    auto [tx, rx] = Broadcast<int>::make(c.capacity);
    // send returns how many receivers the item reached; rx is the only one, so each send reports 1
    // even after the buffer has overflowed.
    for (int i = 0; i < c.sent; ++i) EXPECT_EQ(tx.send(i), 1u);
    std::vector<int> got;
    auto r = rx.try_recv();
    // The lag arrives as a result of its own, ahead of the surviving items, so one more try_recv
    // is taken before draining starts.
    if (c.missed != 0) {
      ASSERT_EQ(r.status, BroadcastStatus::lagged) << c.capacity << "/" << c.sent;
      EXPECT_EQ(r.missed, c.missed);
      r = rx.try_recv();
    }
    // Drain until the status is not an item; since tx is still alive, that status must be empty
    // rather than closed.
    while (r.status == BroadcastStatus::item) {
      got.push_back(*r.item);
      r = rx.try_recv();
    }
    EXPECT_EQ(r.status, BroadcastStatus::empty);
    std::vector<int> want;
    // Build the expected survivors. For capacity 1 and 3 sent, this is just item 2.
    for (int i = c.first_item; i < c.sent; ++i) want.push_back(i);
    EXPECT_EQ(got, want) << c.capacity << "/" << c.sent;
  }
}

TEST(Broadcast, ReceiverSeesOnlyItemsAfterSubscribingAndSendCountsReceivers) {
  // Dropping the receiver that make returned leaves no subscriber at all, so the first send
  // reaches zero receivers and is discarded.
  auto [tx, first] = Broadcast<std::string>::make(8);
  { auto gone = std::move(first); }
  EXPECT_EQ(tx.send("nadie"), 0u);  // no receiver: discarded
  auto a = tx.subscribe();
  EXPECT_EQ(tx.send("uno"), 1u);
  // A subscriber starts at the current end of the queue: a, made before "uno", gets both items,
  // while b, made after it, gets only "dos".
  auto b = tx.subscribe();
  EXPECT_EQ(tx.send("dos"), 2u);

  EXPECT_EQ(*a.try_recv().item, "uno");
  EXPECT_EQ(*a.try_recv().item, "dos");
  EXPECT_EQ(a.try_recv().status, BroadcastStatus::empty);
  EXPECT_EQ(*b.try_recv().item, "dos");
  EXPECT_EQ(b.try_recv().status, BroadcastStatus::empty);
}

TEST(Broadcast, ReceiverDrainsThenSeesClosedWhenEverySenderIsGone) {
  auto [tx, rx] = Broadcast<int>::make(4);
  // The copy is a second live sender; the queue reports closed only after both tx and tx2 are
  // destroyed.
  auto tx2 = tx;
  tx.send(1);
  { auto gone = std::move(tx); }
  EXPECT_EQ(*rx.try_recv().item, 1);
  EXPECT_EQ(rx.try_recv().status, BroadcastStatus::empty);  // one sender left
  { auto gone = std::move(tx2); }
  EXPECT_EQ(rx.try_recv().status, BroadcastStatus::closed);
}

TEST(Broadcast, WaitingReceiverIsWokenByASendFromAnotherThreadAndByClose) {
  auto [tx, rx] = Broadcast<int>::make(4);
  std::vector<BroadcastStatus> seen;
  // Declared outside the coroutine so the thread can be started and joined inside it while its
  // handle outlives the lambda body.
  std::jthread sender;
  ASSERT_TRUE(run_async([&]() -> asio::awaitable<void> {
    // The thread sends and later drops tx, each after a pause. Both recv calls therefore suspend
    // first and are resumed from another thread: once with the item and once with closed.
    sender = std::jthread([&tx] {
      std::this_thread::sleep_for(20ms);
      tx.send(42);
      std::this_thread::sleep_for(20ms);
      auto gone = std::move(tx);
    });
    auto r = co_await rx.recv();
    seen.push_back(r.status);
    EXPECT_EQ(r.item, 42);
    r = co_await rx.recv();
    seen.push_back(r.status);
    // The closing sender may still be inside its post to this context.
    sender.join();
  }));
  EXPECT_EQ(seen, (std::vector{BroadcastStatus::item, BroadcastStatus::closed}));
}

TEST(Broadcast, EveryReceiverOnSeveralThreadsAccountsForEveryItem) {
  constexpr int ITEMS = 2000;
  constexpr int RECEIVERS = 3;
  // A capacity of 16 against 2000 items lets a slow receiver lag. The checks allow lags as long as
  // delivered items plus missed items add up to every item sent.
  auto [tx, first] = Broadcast<int>::make(16);
  std::vector<Broadcast<int>::Receiver> rxs;
  // All three receivers subscribe before anything is sent, and the original receiver is dropped,
  // so exactly these three count.
  for (int i = 0; i < RECEIVERS; ++i) rxs.push_back(tx.subscribe());
  { auto gone = std::move(first); }

  // last starts at -1 so that item 0 passes the order check; ordered turns false on any item not
  // greater than the one before it.
  struct Tally {
    std::uint64_t items = 0, missed = 0;
    int last = -1;
    bool ordered = true;
  };
  std::vector<Tally> tallies(RECEIVERS);
  std::atomic<int> finished{0};
  std::jthread producer;
  ASSERT_TRUE(run_async(
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < RECEIVERS; ++i) {
          asio::co_spawn(
              ex,
              [&, i]() -> asio::awaitable<void> {
                Tally& t = tallies[static_cast<std::size_t>(i)];
                for (;;) {
                  auto r = co_await rxs[static_cast<std::size_t>(i)].recv();
                  if (r.status == BroadcastStatus::closed) break;
                  // A lag adds its count and leaves last untouched, so order is compared only
                  // between delivered items.
                  if (r.status == BroadcastStatus::lagged) {
                    t.missed += r.missed;
                    continue;
                  }
                  if (*r.item <= t.last) t.ordered = false;
                  t.last = *r.item;
                  ++t.items;
                }
                ++finished;
              },
              asio::detached);
        }
        // The producer starts after every receiver coroutine has been spawned. It sends without
        // ever waiting, then drops the only sender, which closes the queue.
        producer = std::jthread([&tx] {
          for (int i = 0; i < ITEMS; ++i) tx.send(i);
          auto gone = std::move(tx);
        });
        while (finished.load() < RECEIVERS) co_await sleep_for(1ms);
        // The closing sender may still be inside its posts to this context.
        producer.join();
      },
      4));
  for (const auto& t : tallies) {
    EXPECT_TRUE(t.ordered);
    EXPECT_EQ(t.items + t.missed, static_cast<std::uint64_t>(ITEMS));
    // The final item is expected to reach every receiver, because a lag drops the oldest items,
    // not the newest.
    EXPECT_EQ(t.last, ITEMS - 1);
  }
}

TEST(Broadcast, CancelledRecvLeavesTheReceiverUsable) {
  auto [tx, rx] = Broadcast<int>::make(4);
  ASSERT_TRUE(run_async([&]() -> asio::awaitable<void> {
    // With nothing sent, the 20 ms timer wins and the recv is cancelled; the next recv must still
    // get the item sent afterwards.
    auto first = co_await (rx.recv() || sleep_for(20ms));
    EXPECT_EQ(first.index(), 1u);  // nothing sent: the timer wins, recv is cancelled
    tx.send(7);
    auto r = co_await rx.recv();
    EXPECT_EQ(r.item, 7);
  }));
}

// ---- Notify ----

TEST(Notify, KeepsNoPermitForLaterWaiters) {
  Notify notify;
  // Notifying with nobody registered leaves nothing behind, so the later wait must lose to the 30
  // ms timer.
  notify.notify_waiters();  // nobody waits yet
  ASSERT_TRUE(run_async([&]() -> asio::awaitable<void> {
    auto r = co_await (notify.wait() || sleep_for(30ms));
    EXPECT_EQ(r.index(), 1u) << "a notification given before registering must not be kept";
  }));
}

TEST(Notify, RegisteringFirstCatchesANotificationBeforeTheWait) {
  Notify notify;
  ASSERT_TRUE(run_async([&]() -> asio::awaitable<void> {
    // notified() registers before any waiting happens; a notification that lands after
    // registration is recorded in this handle.
    auto notified = notify.notified();
    EXPECT_FALSE(notified.notified());
    // The thread is joined right away, so the notification has surely happened before the check
    // that follows.
    std::thread other([&] { notify.notify_waiters(); });
    other.join();  // the notification lands between registration and wait
    EXPECT_TRUE(notified.notified());
    // The 2 s timer only bounds the test; index 0 shows the stored notification completed the
    // wait.
    auto r = co_await (notified.wait() || sleep_for(2s));
    EXPECT_EQ(r.index(), 0u);
  }));
}

TEST(Notify, WakesEveryCurrentWaiterOnce) {
  Notify notify;
  std::atomic<int> woken{0};
  ASSERT_TRUE(run_async(
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        std::vector<Notify::Notified> registered;
        // All three handles are registered before any coroutine runs, so none can miss the
        // notification even if its coroutine has not yet reached wait().
        for (int i = 0; i < 3; ++i) registered.push_back(notify.notified());
        for (auto& n : registered) {
          asio::co_spawn(
              ex,
              [&woken, n]() mutable -> asio::awaitable<void> {
                co_await n.wait();
                ++woken;
              },
              asio::detached);
        }
        // This pause gives the spawned coroutines time to suspend in wait() before the
        // notification.
        co_await sleep_for(10ms);
        notify.notify_waiters();
        while (woken.load() < 3) co_await sleep_for(1ms);
        // A new waiter after the notification stays asleep.
        auto late = co_await (notify.wait() || sleep_for(20ms));
        EXPECT_EQ(late.index(), 1u);
      },
      2));
  EXPECT_EQ(woken.load(), 3);
}

// ---- Oneshot ----

TEST(Oneshot, DeliversOrReportsADroppedSender) {
  {
    auto [tx, rx] = Oneshot<std::string>::make();
    // A send before anyone receives keeps the value, and a later recv picks it up.
    EXPECT_TRUE(tx.send("hola"));
    std::optional<std::string> got;
    ASSERT_TRUE(run_async([&]() -> asio::awaitable<void> { got = co_await rx.recv(); }));
    EXPECT_EQ(got, "hola");
  }
  {
    auto [tx, rx] = Oneshot<std::string>::make();
    // got starts non-empty, so finding nullopt afterwards proves recv actually produced the empty
    // result.
    std::optional<std::string> got = "x";
    std::jthread dropper;
    ASSERT_TRUE(run_async([&]() -> asio::awaitable<void> {
      // The only sender is moved into the thread and destroyed there after 20 ms, so the pending
      // recv completes with nullopt.
      dropper = std::jthread([s = std::move(tx)]() mutable {
        std::this_thread::sleep_for(20ms);
        auto gone = std::move(s);
      });
      got = co_await rx.recv();
      // The dropper may still be inside its post to this context.
      dropper.join();
    }));
    EXPECT_EQ(got, std::nullopt);
  }
  {
    auto [tx, rx] = Oneshot<int>::make();
    { auto gone = std::move(rx); }
    // Once the receiver is gone, the sender sees the slot as closed, and send refuses the value by
    // returning false.
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
  }
}

// ---- Channel ----

TEST(Channel, KeepsEachSendersOrderAndClosesWhenTheLastSenderGoes) {
  constexpr int PER_SENDER = 500;
  auto [tx, rx] = Channel<std::pair<int, int>>::make();
  std::vector<std::jthread> senders;
  for (int s = 0; s < 3; ++s) {
    // Each thread sends through its own copy of tx. With the original dropped right after, the
    // channel closes once all three threads have finished.
    senders.emplace_back([s, copy = tx] {
      for (int i = 0; i < PER_SENDER; ++i) EXPECT_TRUE(copy.send({s, i}));
    });
  }
  { auto gone = std::move(tx); }
  // next[s] is the index expected next from sender s. Items from different senders may interleave
  // freely, but each sender's own values must arrive as 0, 1, 2 and so on.
  std::vector<int> next(3, 0);
  bool ended = false;
  ASSERT_TRUE(run_async([&]() -> asio::awaitable<void> {
    // recv yields an empty optional only once the channel is closed and drained, which ends the
    // loop.
    while (auto item = co_await rx.recv()) {
      EXPECT_EQ(item->second, next[static_cast<std::size_t>(item->first)]++);
    }
    ended = true;
    // The last sender may still be inside its post to this context.
    for (auto& t : senders) t.join();
  }));
  EXPECT_TRUE(ended);
  EXPECT_EQ(next, (std::vector<int>{PER_SENDER, PER_SENDER, PER_SENDER}));
}

TEST(Channel, TryRecvAndSendAfterTheReceiverIsGone) {
  auto [tx, rx] = Channel<int>::make();
  auto tx2 = tx;
  std::optional<int> out;
  EXPECT_EQ(rx.try_recv(out), TryRecv::empty);
  tx.send(5);
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv(out), TryRecv::item);
  EXPECT_EQ(out, 5);
  EXPECT_EQ(rx.try_recv(out), TryRecv::empty);  // a clone still lives
  { auto gone = std::move(tx2); }
  EXPECT_EQ(rx.try_recv(out), TryRecv::closed);

  // The second channel checks the sending side: a send is accepted while the receiver lives and
  // refused once it is gone, even though the queued 1 was never taken.
  auto [tx3, rx3] = Channel<int>::make();
  EXPECT_TRUE(tx3.send(1));
  { auto gone = std::move(rx3); }
  EXPECT_TRUE(tx3.is_closed());
  EXPECT_FALSE(tx3.send(2));
}

TEST(Channel, ACapacityRefusesSendsAsFullUntilTheReceiverTakes) {
  constexpr std::size_t CAP = 16;
  constexpr int PER_SENDER = 2000;
  // The capacity argument bounds the queue at 16 items, and nothing reads from it while the
  // senders run.
  auto [tx, rx] = Channel<int>::make(CAP);
  std::atomic<int> queued{0};
  std::atomic<int> full{0};
  {
    // The senders live in this inner block, so their jthreads are all joined when the block ends,
    // before the counts are read.
    std::vector<std::jthread> senders;
    for (int s = 0; s < 3; ++s) {
      senders.emplace_back([&queued, &full, copy = tx] {
        for (int i = 0; i < PER_SENDER; ++i) {
          // try_send never waits. Every outcome other than queued is counted as full; closed
          // cannot occur here because rx is still alive.
          const SendOutcome o = copy.try_send(i);
          (o == SendOutcome::queued ? queued : full).fetch_add(1);
        }
      });
    }
  }
  // Nobody took anything: exactly the capacity was queued, every other send was refused.
  EXPECT_EQ(queued.load(), static_cast<int>(CAP));
  // 3 × 2000 − 16 = 5984 refusals.
  EXPECT_EQ(full.load(), 3 * PER_SENDER - static_cast<int>(CAP));
  std::optional<int> out;
  EXPECT_EQ(rx.try_recv(out), TryRecv::item);
  // Taking one item frees exactly one slot.
  EXPECT_EQ(tx.try_send(7), SendOutcome::queued);  // room again for exactly one
  EXPECT_EQ(tx.try_send(8), SendOutcome::full);
  // With the queue full again, send returns false as well.
  EXPECT_FALSE(tx.send(9));
  { auto gone = std::move(rx); }
  // Once the receiver is dropped, try_send reports closed, not full, even though the queue still
  // holds 16 items.
  EXPECT_EQ(tx.try_send(10), SendOutcome::closed);
}

// ---- AsyncMutex ----

TEST(AsyncMutex, OneHolderAtATimeAcrossThreads) {
  AsyncMutex mutex;
  int counter = 0;  // plain int: only the lock protects it
  int inside = 0, most_inside = 0;
  std::atomic<int> finished{0};
  // 8 tasks × 50 rounds = 400 increments, all on a context run by run_async with 4 as its second
  // argument.
  constexpr int TASKS = 8, ROUNDS = 50;
  ASSERT_TRUE(run_async(
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        for (int t = 0; t < TASKS; ++t) {
          asio::co_spawn(
              ex,
              [&]() -> asio::awaitable<void> {
                for (int r = 0; r < ROUNDS; ++r) {
                  auto guard = co_await mutex.lock();
                  // inside counts the current holders and most_inside keeps the peak, which must
                  // stay 1.
                  most_inside = std::max(most_inside, ++inside);
                  // The value is read, the task suspends, and then the value is written back. If a
                  // second task got in between, an increment would be lost and counter would end
                  // below 400.
                  int seen = counter;
                  co_await sleep_for(0ms);  // suspend while holding it
                  counter = seen + 1;
                  --inside;
                }
                ++finished;
              },
              asio::detached);
        }
        while (finished.load() < TASKS) co_await sleep_for(1ms);
      },
      4));
  EXPECT_EQ(counter, TASKS * ROUNDS);
  EXPECT_EQ(most_inside, 1);
}

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrderAndACancelledOneIsSkipped) {
  AsyncMutex mutex;
  std::vector<int> order;
  ASSERT_TRUE(run_async([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The main coroutine holds the lock through all the spawning, so every waiter queues up behind
    // it.
    auto held = co_await mutex.lock();
    std::atomic<int> done{0};
    for (int i = 0; i < 5; ++i) {
      asio::co_spawn(
          ex,
          [&, i]() -> asio::awaitable<void> {
            // Waiter 2 arrives about 4 ms in and gives up 5 ms later. The lock stays held until at
            // least 10 ms after the last arrival, so its timer wins.
            if (i == 2) {
              // Gives up waiting long before the lock comes free.
              auto r = co_await (mutex.lock() || sleep_for(5ms));
              EXPECT_EQ(r.index(), 1u);
            } else {
              auto g = co_await mutex.lock();
              order.push_back(i);
              co_await sleep_for(1ms);
            }
            ++done;
          },
          asio::detached);
      co_await sleep_for(2ms);  // each waiter is parked before the next arrives
    }
    co_await sleep_for(10ms);
    // try_lock does not wait; its guard owning nothing shows the lock is still held.
    EXPECT_FALSE(mutex.try_lock().owns_lock());
    // Releasing the lock hands it to the first live waiter in arrival order.
    held.reset();
    while (done.load() < 5) co_await sleep_for(1ms);
    // After every waiter has finished, the lock is free again, so the cancelled waiter left no
    // claim on it.
    EXPECT_TRUE(mutex.try_lock().owns_lock());
  }));
  // The order is arrival order with the cancelled waiter 2 skipped.
  EXPECT_EQ(order, (std::vector<int>{0, 1, 3, 4}));
}

}  // namespace
}  // namespace tarvellon
