/*
 * Drives the host's window API: posting and sending messages, replacing the window procedure, and
 * timers. Posted messages and ticks run only while the test thread runs the loop through runUntil
 * or runFor, so the records in g_seen and g_ticks need no lock. Procedures are told apart by what
 * they return: 0 from the host's own, 77 from recordingProc, 5 from pluginProc for the one message
 * it keeps. Each test resets the globals it uses.
 */
#include <atomic>
#include <map>
#include <thread>

#include <boost/asio/post.hpp>

#include "loop_fixture.h"

using namespace orva::host;

namespace {

struct Seen {
  OrvaWindowHandle window;
  uint32_t message;
  uintptr_t wparam;
  intptr_t lparam;
  std::thread::id thread;
};

// Window procedures are plain function pointers, so their records are global.
std::vector<Seen> g_seen;
OrvaWindowProc g_previous = nullptr;

intptr_t recordingProc(OrvaWindowHandle w, uint32_t msg, uintptr_t wp, intptr_t lp) {
  g_seen.push_back({w, msg, wp, lp, std::this_thread::get_id()});
  return 77;
}

intptr_t pluginProc(OrvaWindowHandle w, uint32_t msg, uintptr_t wp, intptr_t lp) {
  if (msg == ORVA_WM_USER + 1) return 5;
  // Everything else goes down the chain, so g_previous must be set before a message arrives.
  return orva_window_call_proc(g_previous, w, msg, wp, lp);
}

class Window : public LoopTest {
 protected:
  void SetUp() override {
    g_seen.clear();
    g_previous = nullptr;
  }
};

TEST_F(Window, PostsFromSeveralThreadsKeepEachThreadsOrder) {
  const OrvaWindowHandle w = host->viewWindow();
  ASSERT_NE(w, nullptr);
  orva_window_set_proc(w, &recordingProc);
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([w, t] {
      for (int i = 0; i < kEach; ++i)
        EXPECT_EQ(orva_window_post_message(w, ORVA_WM_USER + 2, t, i), 1);
    });
  // Joining blocks the loop thread, so all 8000 messages are queued before the first one is
  // handled.
  for (auto& th : threads) th.join();
  ASSERT_TRUE(runUntil([] { return g_seen.size() == kThreads * kEach; }));
  std::map<uintptr_t, intptr_t> next;
  for (const Seen& s : g_seen) {
    EXPECT_EQ(s.thread, std::this_thread::get_id());
    EXPECT_EQ(s.window, w);
    // wparam carries the thread number and lparam its running index. A new map entry starts at 0,
    // so each thread's messages must arrive as 0, 1, 2 and so on, however the threads interleave.
    EXPECT_EQ(s.lparam, next[s.wparam]++) << "thread " << s.wparam;
  }
  EXPECT_EQ(next.size(), size_t(kThreads));
}

TEST_F(Window, ReplacedProcedurePassesUnknownMessagesToThePreviousOne) {
  const OrvaWindowHandle w = host->viewWindow();
  // The host's own procedure answers anything with 0.
  EXPECT_EQ(orva_window_send_message(w, 0x1234, 1, 2), 0);

  ASSERT_NE(orva_window_set_proc(w, &recordingProc), nullptr);
  // The procedure is swapped before g_previous is assigned. That works because no message can be
  // handled between the two while the loop is not running.
  g_previous = orva_window_set_proc(w, &pluginProc);
  EXPECT_EQ(g_previous, &recordingProc);
  EXPECT_EQ(orva_window_get_proc(w), &pluginProc);

  EXPECT_EQ(orva_window_send_message(w, 0x999, 12, -34), 77);
  EXPECT_EQ(orva_window_send_message(w, ORVA_WM_USER + 1, 0, 0), 5);
  // Only 0x999 reached recordingProc; the message answered with 5 stopped in pluginProc.
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0].message, 0x999u);
  EXPECT_EQ(g_seen[0].wparam, 12u);
  EXPECT_EQ(g_seen[0].lparam, -34);

  // Posted messages take the same path.
  orva_window_post_message(w, 0x42, 3, 4);
  orva_window_post_message(w, ORVA_WM_USER + 1, 0, 0);
  ASSERT_TRUE(runUntil([] { return g_seen.size() == 2; }));
  // The second post adds no record to wait for, so the loop runs a little longer to show that it
  // leaves the count at 2.
  runFor(std::chrono::milliseconds(10));
  ASSERT_EQ(g_seen.size(), 2u);
  EXPECT_EQ(g_seen[1].message, 0x42u);
  EXPECT_EQ(g_seen[1].lparam, 4);

  EXPECT_EQ(orva_window_set_proc(w, nullptr), nullptr);  // refused
  EXPECT_EQ(orva_window_get_proc(w), &pluginProc);
}

std::vector<std::pair<uintptr_t, std::thread::id>> g_ticks;
bool g_killInTick = false;

void tickProc(OrvaWindowHandle w, uint32_t msg, uintptr_t id, uint32_t) {
  EXPECT_EQ(msg, ORVA_WM_TIMER);
  g_ticks.emplace_back(id, std::this_thread::get_id());
  // Kills the timer from inside its own tick, so the kill must not wait for that tick to end.
  if (g_killInTick) orva_window_kill_timer(w, id);
}

TEST_F(Window, TimerTicksRunOnTheLoopAndStopAfterKill) {
  g_ticks.clear();
  g_killInTick = false;
  const OrvaWindowHandle w = host->viewWindow();
  ASSERT_EQ(orva_window_set_timer(w, 1, 5, &tickProc), 1u);
  ASSERT_TRUE(runUntil([] { return g_ticks.size() >= 3; }));
  for (const auto& [id, thread] : g_ticks) {
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(thread, std::this_thread::get_id());
  }
  EXPECT_EQ(orva_window_kill_timer(w, 1), 1);
  // The return value tells whether the timer existed, so a second kill gives 0.
  EXPECT_EQ(orva_window_kill_timer(w, 1), 0);
  const size_t n = g_ticks.size();
  // Twelve periods of 5 ms, ample time for a stray tick to show.
  runFor(std::chrono::milliseconds(60));
  EXPECT_EQ(g_ticks.size(), n);
}

TEST_F(Window, NoTickRunsAfterKillEvenWhenOneWasAlreadyDue) {
  g_ticks.clear();
  g_killInTick = false;
  const OrvaWindowHandle w = host->viewWindow();
  orva_window_set_timer(w, 2, 1, &tickProc);
  // Hold the loop long past the period so the expiry is queued behind us,
  // then kill from the loop.
  boost::asio::post(io, [w] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    orva_window_kill_timer(w, 2);
  });
  runFor(std::chrono::milliseconds(60));
  EXPECT_TRUE(g_ticks.empty());

  g_killInTick = true;
  orva_window_set_timer(w, 3, 1, &tickProc);
  // With a 1 ms period there is time for dozens of ticks, but the first one kills the timer, so
  // exactly one is recorded.
  runFor(std::chrono::milliseconds(40));
  EXPECT_EQ(g_ticks.size(), 1u);
}

std::atomic<int> g_slowStarted{0};
std::atomic<int> g_slowFinished{0};

// Long enough that a kill from another thread lands in the middle of it.
void slowTickProc(OrvaWindowHandle, uint32_t, uintptr_t, uint32_t) {
  // Started is raised before the sleep and finished after it, so the two differ exactly while a
  // tick is running.
  ++g_slowStarted;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ++g_slowFinished;
}

// What a plugin relies on when it frees the timer's data right after the
// kill: from a worker thread, kill waits out a tick that is running and no
// later tick starts.
TEST_F(Window, KillFromAnotherThreadWaitsOutARunningTickAndNoTickFollows) {
  g_slowStarted = 0;
  g_slowFinished = 0;
  const OrvaWindowHandle w = host->viewWindow();
  ASSERT_EQ(orva_window_set_timer(w, 4, 1, &slowTickProc), 4u);
  // -1 marks a value the killer thread never wrote.
  std::atomic<int> killed{-1}, startedAtReturn{-1}, finishedAtReturn{-1};
  std::atomic<bool> returned{false};
  std::thread killer([&] {
    while (g_slowStarted.load() == 0) std::this_thread::yield();
    // The wait above ends once a tick has started, so the kill falls into its 20 ms sleep. Reading
    // both counters straight after it shows whether that tick was waited for.
    killed = orva_window_kill_timer(w, 4);
    startedAtReturn = g_slowStarted.load();
    finishedAtReturn = g_slowFinished.load();
    returned = true;
  });
  const bool done = runUntil([&] { return returned.load(); });
  // Joined before the assertion, because a failed ASSERT returns from the test and destroying a
  // joinable std::thread ends the process.
  killer.join();
  ASSERT_TRUE(done);
  runFor(std::chrono::milliseconds(30));
  EXPECT_EQ(killed.load(), 1);
  EXPECT_EQ(finishedAtReturn.load(), startedAtReturn.load()) << "kill returned during a tick";
  EXPECT_EQ(g_slowStarted.load(), startedAtReturn.load()) << "a tick started after the kill";
}

TEST_F(Window, TimerCallsFromAnotherThreadTakeEffectInOrderAndReportExistence) {
  g_ticks.clear();
  g_killInTick = false;
  const OrvaWindowHandle w = host->viewWindow();
  // The loop thread is blocked in join() meanwhile, so these calls have to return without the
  // loop's help or the test would hang.
  std::thread([w] {
    EXPECT_EQ(orva_window_set_timer(w, 5, 1, &tickProc), 5u);
    EXPECT_EQ(orva_window_kill_timer(w, 5), 1);  // before the loop even started it
    EXPECT_EQ(orva_window_kill_timer(w, 5), 0);
    EXPECT_EQ(orva_window_kill_timer(w, 6), 0);  // never set
    EXPECT_EQ(orva_window_set_timer(w, 7, 1, &tickProc), 7u);
  }).join();
  // Only timer 7 is left, as 5 was killed before the loop ran.
  ASSERT_TRUE(runUntil([] { return g_ticks.size() >= 2; }));
  std::thread([w] { EXPECT_EQ(orva_window_kill_timer(w, 7), 1); }).join();
  const size_t n = g_ticks.size();
  runFor(std::chrono::milliseconds(30));
  EXPECT_EQ(g_ticks.size(), n);
  for (const auto& [id, thread] : g_ticks) {
    EXPECT_EQ(id, 7u);
    EXPECT_EQ(thread, std::this_thread::get_id());
  }
}

TEST_F(Window, TimerWithoutProcedureSendsTimerMessagesToTheWindow) {
  const OrvaWindowHandle w = host->viewWindow();
  orva_window_set_proc(w, &recordingProc);
  // With a null procedure each tick goes to the window's own procedure as a timer message, with
  // the timer id in wparam.
  orva_window_set_timer(w, 9, 2, nullptr);
  ASSERT_TRUE(runUntil([] { return !g_seen.empty(); }));
  orva_window_kill_timer(w, 9);
  EXPECT_EQ(g_seen[0].message, ORVA_WM_TIMER);
  EXPECT_EQ(g_seen[0].wparam, 9u);
}

TEST_F(Window, ActiveWindowThreadIdAndStaleHandles) {
  EXPECT_EQ(orva_active_window(), host->viewWindow());
  std::atomic<uint64_t> other{0};
  std::thread([&] { other = orva_current_thread_id(); }).join();
  EXPECT_NE(orva_current_thread_id(), 0u);
  EXPECT_NE(orva_current_thread_id(), other.load());

  const OrvaWindowHandle w = host->viewWindow();
  // TearDown calls shutdown again, so a second call must be harmless. The handle is kept from
  // before to show that calls on it fail with 0 or null.
  host->shutdown();
  EXPECT_EQ(orva_window_post_message(w, ORVA_WM_USER, 0, 0), 0);
  EXPECT_EQ(orva_window_get_proc(w), nullptr);
  EXPECT_EQ(orva_active_window(), nullptr);
}

}  // namespace
