// The controller registry's rules, one case per row, each on a fresh
// registry and loop.
#include "controller_registry.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/stdout_capture.h"
#include "initialize_controllers.h"

namespace {

namespace asio = boost::asio;
using orva::ControllerRegistry;

// Counts its hooks; onInit can be told to fail or to wait a moment.
struct Probe : orva::ManagedController {
  // Counts runs begun, including those that then throw.
  int inits = 0;
  int closes = 0;
  // How many of the next onInit runs throw. With 1, the first run fails and the second succeeds.
  int failuresLeft = 0;
  bool slowInit = false;

  asio::awaitable<void> onInit() override {
    ++inits;
    // The wait comes before the possible throw and suspends the coroutine, so other work on the
    // loop can meet a controller that is still starting.
    if (slowInit) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
      co_await t.async_wait(asio::use_awaitable);
    }
    if (failuresLeft > 0) {
      --failuresLeft;
      throw std::runtime_error("probe init failed");
    }
  }
  asio::awaitable<void> onClose() override {
    ++closes;
    co_return;
  }
};
// The registry tells controllers apart by type, so these empty subclasses get entries of their own
// beside Probe's.
struct OtherProbe : Probe {};
struct ThirdProbe : Probe {};

// Runs `body` as a coroutine on its own loop to the end; its failure is the
// test's failure.
void runCase(const std::function<asio::awaitable<void>(ControllerRegistry&)>& body) {
  asio::io_context loop;
  ControllerRegistry registry;
  std::exception_ptr failure;
  // The handler stores the exception instead of letting it escape from run(), so the loop finishes
  // any other work before the failure is rethrown below. A null pointer means the body ran to its
  // end.
  asio::co_spawn(loop, body(registry), [&](std::exception_ptr e) { failure = e; });
  loop.run();
  // Leaves the TEST body, so the rows after this one do not run; a failed EXPECT lets them go on.
  if (failure) std::rethrow_exception(failure);
}

struct Case {
  const char* name;
  std::function<asio::awaitable<void>(ControllerRegistry&)> body;
};

TEST(ControllerRegistry, Rules) {
  const std::vector<Case> cases = {
      {"a second registration keeps the first and never starts the second",
       [](ControllerRegistry& r) -> asio::awaitable<void> {
         auto first = std::make_shared<Probe>();
         auto second = std::make_shared<Probe>();
         // The bodies use EXPECT only: the ASSERT macros contain a plain return, which does not
         // compile in a coroutine.
         EXPECT_EQ(co_await r.registerController(first), first);
         EXPECT_EQ(first->inits, 1);
         // The true asks for a permanent entry, which the next row shows cannot be removed. The
         // removal that ends this case would therefore fail if the flag had been taken over from
         // the dropped registration.
         EXPECT_EQ(co_await r.registerController(second, true), first);
         EXPECT_EQ(second->inits, 0);
         EXPECT_EQ(first->inits, 1) << "a lookup of a started entry does not start it again";
         // The dropped registration did not make the entry permanent either.
         EXPECT_TRUE(co_await r.removeController<Probe>());
       }},
      {"a permanent entry cannot be removed",
       [](ControllerRegistry& r) -> asio::awaitable<void> {
         auto p = std::make_shared<Probe>();
         co_await r.registerController(p, true);
         // Started after the registration, so the count covers only what the refused removal
         // prints, which must be a single line.
         orva::testing::StdoutCapture out;
         EXPECT_FALSE(co_await r.removeController<Probe>());
         const std::string said = out.finish();
         EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
         EXPECT_TRUE(r.hasController<Probe>());
         EXPECT_EQ(p->closes, 0);
       }},
      {"removing runs onClose exactly once per instance",
       [](ControllerRegistry& r) -> asio::awaitable<void> {
         auto p = std::make_shared<Probe>();
         co_await r.registerController(p);
         EXPECT_TRUE(co_await r.removeController<Probe>());
         EXPECT_FALSE(r.hasController<Probe>());
         EXPECT_FALSE(co_await r.removeController<Probe>());
         // The same instance registered again is neither started nor closed twice.
         co_await r.registerController(p);
         // Succeeds because the entry is new, yet both counters stay at 1: having been started and
         // closed goes with the instance, not with the entry. Registering a closed controller
         // again does not revive it; that takes a new instance.
         EXPECT_TRUE(co_await r.removeController<Probe>());
         EXPECT_EQ(p->closes, 1);
         EXPECT_EQ(p->inits, 1);
       }},
      {"a failing onInit reaches the caller and runs again on the next lookup",
       [](ControllerRegistry& r) -> asio::awaitable<void> {
         auto p = std::make_shared<Probe>();
         // The registration's run uses up this one failure, so the lookup's run succeeds and
         // brings inits to 2. The last lookup finds the controller initialised and leaves it at 2.
         p->failuresLeft = 1;
         bool failed = false;
         try {
           co_await r.registerController(p);
         } catch (const std::runtime_error& e) {
           // Stays false if nothing is thrown or the text differs, so the hook's own message must
           // arrive unchanged.
           failed = std::string(e.what()) == "probe init failed";
         }
         EXPECT_TRUE(failed);
         EXPECT_TRUE(r.hasController<Probe>()) << "the entry stays registered";
         EXPECT_FALSE(p->initialised);
         EXPECT_EQ(co_await r.lookupController<Probe>(), p);
         EXPECT_EQ(p->inits, 2);
         EXPECT_TRUE(p->initialised);
         co_await r.lookupController<Probe>();
         EXPECT_EQ(p->inits, 2);
       }},
      {"lookups during a running onInit share that run",
       [](ControllerRegistry& r) -> asio::awaitable<void> {
         auto p = std::make_shared<Probe>();
         p->slowInit = true;
         auto ex = co_await asio::this_coro::executor;
         int done = 0;
         auto lookUp = [&r, &done]() -> asio::awaitable<void> {
           co_await r.lookupController<Probe>();
           ++done;
         };
         // An exception in a spawned coroutine goes to its completion handler and not to this
         // body, so it has to be reported here.
         auto check = [](std::exception_ptr e) {
           try {
             if (e) std::rethrow_exception(e);
           } catch (const std::exception& x) {
             ADD_FAILURE() << x.what();
           }
         };
         // The registration runs until its onInit waits; the lookups then
         // find the entry starting.
         asio::co_spawn(ex, r.registerController(p), [&](std::exception_ptr e, auto) {
           check(e);
           ++done;
         });
         for (int i = 0; i < 3; ++i) asio::co_spawn(ex, lookUp, check);
         // Nothing can have finished yet: the loop has one thread, and the timer in onInit cannot
         // complete until this body suspends.
         EXPECT_EQ(done, 0);
         // Also keeps done and lookUp alive while the spawned coroutines use them. Four separate
         // runs of 20 ms would fit into 100 ms even one after another, so done reaching 4 does not
         // prove the sharing; inits staying at 1 does.
         asio::steady_timer t(ex, std::chrono::milliseconds(100));
         co_await t.async_wait(asio::use_awaitable);
         EXPECT_EQ(done, 4);
         EXPECT_EQ(p->inits, 1);
       }},
      {"a type that was never registered is named in the lookup's error",
       [](ControllerRegistry& r) -> asio::awaitable<void> {
         // Left empty if the lookup does not throw, which makes both searches below fail.
         std::string message;
         try {
           co_await r.lookupController<OtherProbe>();
         } catch (const orva::ControllerNotRegistered& e) {
           message = e.what();
         }
         EXPECT_NE(message.find("OtherProbe"), std::string::npos) << message;
         EXPECT_NE(message.find("not registered"), std::string::npos) << message;
       }},
      {"a failing constructor does not keep the later controllers from registering",
       [](ControllerRegistry& r) -> asio::awaitable<void> {
         orva::testing::StdoutCapture out;
         // registerIfMissing turns a failure into a printed warning and returns normally, so the
         // calls after it still run. Here the factory throws before there is an instance, and no
         // entry is made.
         co_await orva::registerIfMissing<OtherProbe>(
             r, "OtherProbe", []() -> std::shared_ptr<OtherProbe> {
               throw std::runtime_error("constructor failed");
             });
         // Made outside the factory so that its failure can be set first. The factory succeeds and
         // only onInit throws, so this entry stays, unlike OtherProbe's.
         auto failingInit = std::make_shared<Probe>();
         failingInit->failuresLeft = 1;
         co_await orva::registerIfMissing<Probe>(r, "Probe", [&] { return failingInit; });
         co_await orva::registerIfMissing<ThirdProbe>(
             r, "ThirdProbe", [] { return std::make_shared<ThirdProbe>(); });
         // The type is registered by now, so this call prints one line and starts nothing.
         co_await orva::registerIfMissing<ThirdProbe>(
             r, "ThirdProbe", [] { return std::make_shared<ThirdProbe>(); });
         EXPECT_FALSE(r.hasController<OtherProbe>());
         EXPECT_TRUE(r.hasController<Probe>()) << "an onInit failure leaves the entry registered";
         EXPECT_TRUE(r.hasController<ThirdProbe>());
         // Two lines for each of the three attempts and one for the repeat, seven in all.
         // Comparing the whole text also checks their order and that nothing else was printed.
         const std::string expected =
             "[ApiServer] Initializing OtherProbe...\n"
             "[ApiServer] Warning: Failed to initialize OtherProbe: constructor failed\n"
             "[ApiServer] Initializing Probe...\n"
             "[ApiServer] Warning: Failed to initialize Probe: probe init failed\n"
             "[ApiServer] Initializing ThirdProbe...\n"
             "[ApiServer] ThirdProbe initialized successfully\n"
             "[ApiServer] ThirdProbe already registered\n";
         EXPECT_EQ(out.finish(), expected);
       }},
  };
  for (const Case& c : cases) {
    // Adds the row's name to failures reported while it runs, as the rows share one TEST.
    SCOPED_TRACE(c.name);
    runCase(c.body);
  }
}

}  // namespace
