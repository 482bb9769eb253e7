// The client against a stand-in plugin registered on a real host: what goes
// over the channel, and how replies and failures come back.
#include "orva_ruler_flow.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>
#include <string>
#include <system_error>
#include <vector>

#include "common/fake_ruler_plugin.h"
#include "common/stdout_capture.h"
#include "orva_host/host.h"
#include "orva_host/plugin_api.h"
#include "support/result_slot.h"

namespace {

namespace asio = boost::asio;
using orva::host::Value;
using orva::host::ValueMap;
using orva_ruler_flow::OrvaRulerFlow;
using namespace std::chrono_literals;

// Host, client and coroutines share one single-threaded loop, so nothing sent by a test reaches
// the fake until run or drain drives that loop. The fake records what arrives, and a test scripts
// its replies through answers or withholds them through hold.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host = std::make_unique<orva::host::Host>(loop, orva::host::HostOptions{false});
    // Derived fixtures decide about the plugin before this point, in their constructor. Setting
    // the flag in a test body is too late, because SetUp has run by then.
    if (withPlugin) fake.registerWith(*host);
    client.emplace(*host);
  }
  void TearDown() override {
    // Held replies are released while the host still exists. The fake is declared before the host
    // and so destroyed after it, which would otherwise let the replies outlive the host.
    fake.held.clear();
    host->shutdown();
  }

  // The loop here runs until it has nothing left to do, not in slices
  // (common/loop.h): with no work guard, a run that returns shows that no
  // call is left waiting, which the cases of abandoned calls check.

  // Runs one coroutine to completion on the loop and rethrows its failure.
  template <class T>
  T run(asio::awaitable<T> op) {
    std::optional<T> value;
    std::exception_ptr failure;
    // On failure the handler gets a default-made T beside the exception, so T must be
    // default-constructible and the value is kept only when there is no exception. The handler
    // writes to locals by reference, so the operation has to finish before loop.run() returns.
    asio::co_spawn(loop, std::move(op), [&](std::exception_ptr e, T v) {
      failure = e;
      if (!e) value = std::move(v);
    });
    // A loop that ran out of work stays stopped, and run() on it would return at once without
    // calling a handler. restart() clears that state, which lets one test call run and drain many
    // times.
    loop.restart();
    loop.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*value);
  }
  void run(asio::awaitable<void> op) {
    std::exception_ptr failure;
    asio::co_spawn(loop, std::move(op), [&](std::exception_ptr e) { failure = e; });
    loop.restart();
    loop.run();
    if (failure) std::rethrow_exception(failure);
  }
  // For calls made with callbacks or listeners, which leave no coroutine to await: it lets
  // everything already started make its progress.
  void drain() {
    loop.restart();
    loop.run();
  }

  bool withPlugin = true;
  // Members are destroyed in reverse order: client, host, loop, then the fake. The client is built
  // on the host and the host on the loop, so keep this order when adding members.
  orva::testing::FakeRulerPlugin fake;
  asio::io_context loop;
  std::unique_ptr<orva::host::Host> host;
  std::optional<OrvaRulerFlow> client;
};

TEST_F(ClientTest, RatiosOutsideTheUnitRangeAreRefusedAndNothingIsSent) {
  using Setter = asio::awaitable<void> (OrvaRulerFlow::*)(double);
  // The order matters: the second half of the test finds the expected method name by position in
  // this list.
  const std::vector<std::pair<Setter, std::string>> setters = {
      {&OrvaRulerFlow::SetROIratioWidth, "SetROIratioWidth"},
      {&OrvaRulerFlow::SetROIratioHeight, "SetROIratioHeight"},
      {&OrvaRulerFlow::SetMeasROIratioWidth, "SetMeasROIratioWidth"},
      {&OrvaRulerFlow::SetMeasROIratioHeight, "SetMeasROIratioHeight"},
  };
  for (const auto& [setter, method] : setters) {
    // One value on each side of the range. The refusal is caught whether the setter throws on the
    // call itself or inside the coroutine, since run rethrows the latter.
    for (double bad : {1.5, -0.01}) {
      try {
        run(((*client).*setter)(bad));
        ADD_FAILURE() << method << " accepted " << bad;
      } catch (const orva_ruler_flow::InvalidArgumentError& e) {
        EXPECT_STREQ(e.what(), "ROI比例必须在0.0到1.0之间");
      }
    }
  }
  EXPECT_TRUE(fake.calls.empty());

  for (const auto& [setter, method] : setters) {
    // Both bounds are inclusive, and NaN must pass. A check written as "not between 0 and 1" would
    // refuse NaN, while "below 0 or above 1" lets it through.
    for (double good : {0.0, 1.0, std::nan("")}) run(((*client).*setter)(good));
  }
  ASSERT_EQ(fake.calls.size(), 12u);
  for (size_t i = 0; i < fake.calls.size(); ++i) {
    // Four setters with three values each give 12 calls in order: i / 3 picks the setter and i % 3
    // the value. Call 7, for example, is setter 2, SetMeasROIratioWidth, with value 1, which is
    // 1.0.
    EXPECT_EQ(fake.calls[i].first, setters[i / 3].second);
    const double* sent = fake.calls[i].second.getIf<double>();
    ASSERT_NE(sent, nullptr) << "ratios travel as doubles";
    if (i % 3 == 2) {
      EXPECT_TRUE(std::isnan(*sent));
    } else {
      EXPECT_EQ(*sent, i % 3 == 0 ? 0.0 : 1.0);
    }
  }
}

TEST_F(ClientTest, OperationsSendTheirMethodAndArgument) {
  run(client->openCamera());
  run(client->setCommand("Measure"));
  run(client->setShowROI(true));
  run(client->setMeasShow(false));
  ASSERT_EQ(fake.calls.size(), 4u);
  EXPECT_EQ(fake.calls[0].first, "openCamera");
  EXPECT_TRUE(fake.calls[0].second.isNull());
  // The name on the channel starts with a capital although the client's method is setCommand. The
  // other names checked here match their methods.
  EXPECT_EQ(fake.calls[1], (std::pair<std::string, Value>{"SetCommand", Value("Measure")}));
  EXPECT_EQ(fake.calls[2], (std::pair<std::string, Value>{"setShowROI", Value(true)}));
  EXPECT_EQ(fake.calls[3], (std::pair<std::string, Value>{"setMeasShow", Value(false)}));
}

TEST_F(ClientTest, PluginErrorsReachTheCallerWithCodeAndMessage) {
  // Answers are keyed by the name on the channel, so the client's own spelling setCommand would
  // not match.
  fake.answers["SetCommand"] = [](orva::host::MethodResult& r) {
    r.Error("INVALID_ARGUMENT", "Command must be a string");
  };
  fake.answers["openCamera"] = [](orva::host::MethodResult& r) { r.NotImplemented(); };
  try {
    run(client->setCommand("x"));
    ADD_FAILURE() << "error reply was swallowed";
  } catch (const orva_ruler_flow::PlatformError& e) {
    EXPECT_EQ(e.code(), "INVALID_ARGUMENT");
    EXPECT_EQ(e.message(), "Command must be a string");
  }
  // A plugin that does not implement the method raises the same exception type as a host without
  // the plugin, so callers cannot tell the two apart by type.
  EXPECT_THROW(run(client->openCamera()), orva_ruler_flow::MissingPluginError);
}

TEST_F(ClientTest, CameraInfoIsCopiedOrNullWithOneLogLine) {
  struct Case {
    const char* name;
    std::function<void(orva::host::MethodResult&)> answer;
    bool expectMap;
    int expectLogLines;
  };
  const ValueMap info{{"serialNumber", Value("")},
                      {"width", Value("0")},
                      {"height", Value("0")},
                      {"name", Value("Not Initialized")}};
  // A null reply is a normal answer and stays silent. A reply of the wrong type and an error reply
  // also give an empty result, but each leaves one log line, and none of the four throws.
  const std::vector<Case> cases = {
      {"map", [&](orva::host::MethodResult& r) { r.Success(Value(info)); }, true, 0},
      {"null", [](orva::host::MethodResult& r) { r.Success(); }, false, 0},
      {"not a map", [](orva::host::MethodResult& r) { r.Success(Value(int32_t{3})); }, false, 1},
      {"error", [](orva::host::MethodResult& r) { r.Error("X", "y"); }, false, 1},
  };
  for (const auto& c : cases) {
    fake.answers["getCameraInfo"] = c.answer;
    orva::testing::StdoutCapture capture;
    auto got = run(client->getCameraInfo());
    // The capture ends before the checks, so that failure messages print to the real output and
    // are not counted as log text.
    const std::string out = capture.finish();
    EXPECT_EQ(got.has_value(), c.expectMap) << c.name;
    if (got) {
      EXPECT_EQ(*got, info) << c.name;
    }
    int lines = 0;
    for (size_t pos = out.find("Failed to get camera info: "); pos != std::string::npos;
         pos = out.find("Failed to get camera info: ", pos + 1))
      ++lines;
    EXPECT_EQ(lines, c.expectLogLines) << c.name << ": " << out;
  }
}

class NoPluginTest : public ClientTest {
 protected:
  // The base constructor has already set the flag to true, and SetUp runs after this constructor,
  // so the host comes up without the fake.
  NoPluginTest() { withPlugin = false; }
};

TEST_F(NoPluginTest, CameraInfoIsNullAndOtherCallsFail) {
  orva::testing::StdoutCapture capture;
  auto got = run(client->getCameraInfo());
  const std::string out = capture.finish();
  EXPECT_FALSE(got.has_value());
  // rfind with position 0 can match only at the start, so the output must begin with this text.
  // Together with the newline count below, that makes it exactly one line.
  EXPECT_EQ(out.rfind("Failed to get camera info: ", 0), 0u) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
  EXPECT_THROW(run(client->setCommand("Measure")), orva_ruler_flow::MissingPluginError);
}

TEST_F(ClientTest, NewestEventStreamTakesOverAndLastCancelReachesThePlugin) {
  std::vector<std::string> first, second;
  auto a = client->events().listen(
      [&](const ValueMap& m) { first.push_back(m.at("type").get<std::string>()); });
  // The listen request reaches the plugin only when the loop runs, and the fake has no sink to
  // send through before that.
  drain();
  ASSERT_EQ(fake.listens, 1);
  ASSERT_TRUE(fake.sink);
  fake.sink->Success(Value(ValueMap{{"type", Value("calibration")}}));
  drain();

  // A second events() call gives a separate stream whose listen replaces the first one at the
  // plugin. The sink has to be read again afterwards, and the first listener gets nothing more.
  auto stream = client->events();
  auto b1 =
      stream.listen([&](const ValueMap& m) { second.push_back(m.at("type").get<std::string>()); });
  auto b2 = stream.listen([&](const ValueMap&) {});
  drain();
  EXPECT_EQ(fake.listens, 2) << "one listen per stream object, however many listeners";
  ASSERT_TRUE(fake.sink);
  fake.sink->Success(Value(ValueMap{{"type", Value("measure")}}));
  fake.sink->Success(Value(int32_t{5}));  // not a map: ignored
  drain();

  EXPECT_EQ(first, std::vector<std::string>{"calibration"});
  EXPECT_EQ(second, std::vector<std::string>{"measure"});

  // Counted from here because the takeover may have caused cancels of its own, which this test
  // leaves open.
  const int cancelsBefore = fake.cancels;
  b1.cancel();
  drain();
  EXPECT_EQ(fake.cancels, cancelsBefore) << "a listener remains";
  b2.cancel();
  // The repeated cancel must not count as another listener leaving: the plugin hears of it once.
  b2.cancel();
  drain();
  EXPECT_EQ(fake.cancels, cancelsBefore + 1);
  a.cancel();  // superseded long ago: nothing more to say to the plugin
  drain();
  EXPECT_EQ(fake.cancels, cancelsBefore + 1);
}

TEST_F(ClientTest, InvokeMethodCompletesThroughAwaitableAndCallbackTokens) {
  fake.answers["getTextureId"] = [](orva::host::MethodResult& r) { r.Success(Value(int64_t{7})); };
  fake.answers["SetCommand"] = [](orva::host::MethodResult& r) { r.Error("BUSY", "full"); };
  // Differs from the entry above only in case and has another outcome, so the names must be
  // matched case-sensitively.
  fake.answers["setcommand"] = [](orva::host::MethodResult& r) { r.NotImplemented(); };

  EXPECT_EQ(run(client->invokeMethod("getTextureId", Value(), asio::use_awaitable)),
            Value(int64_t{7}));

  // The same outcomes reach a plain callback as (exception, value).
  std::vector<std::pair<std::exception_ptr, Value>> got;
  // All three calls start before the loop runs, and the checks by index below rely on their
  // completing in the order they were started.
  for (const char* method : {"getTextureId", "SetCommand", "setcommand"})
    client->invokeMethod(method, Value("Measure"),
                         [&](std::exception_ptr e, Value v) { got.emplace_back(e, std::move(v)); });
  EXPECT_TRUE(got.empty()) << "completion never runs inside the initiating call";
  drain();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_FALSE(got[0].first);
  EXPECT_EQ(got[0].second, Value(int64_t{7}));
  try {
    std::rethrow_exception(got[1].first);
  } catch (const orva_ruler_flow::PlatformError& e) {
    EXPECT_EQ(e.code(), "BUSY");
    EXPECT_EQ(e.message(), "full");
  }
  EXPECT_THROW(std::rethrow_exception(got[2].first), orva_ruler_flow::MissingPluginError);
}

TEST_F(ClientTest, OutstandingCallsCompleteIndependently) {
  fake.hold.insert("openCamera");
  std::vector<std::string> order;
  client->invokeMethod("openCamera", Value(), [&](std::exception_ptr e, Value) {
    order.push_back(e ? "error" : "openCamera");
  });
  client->invokeMethod("SetCommand", Value("Measure"), [&](std::exception_ptr e, Value) {
    order.push_back(e ? "error" : "SetCommand");
  });
  // This returns although openCamera is still unanswered, and SetCommand, sent second, finishes
  // first. A held reply blocks neither the loop nor later calls.
  drain();
  EXPECT_EQ(order, std::vector<std::string>{"SetCommand"});
  ASSERT_EQ(fake.held.size(), 1u);
  fake.held[0]->Success();
  drain();
  EXPECT_EQ(order, (std::vector<std::string>{"SetCommand", "openCamera"}));
}

TEST_F(ClientTest, TerminalCancellationStopsTheWaitAndDropsTheLateReply) {
  fake.hold.insert("openCamera");

  // A coroutine racing the call against a timer is not held up by the plugin.
  auto raced =
      run(orva::firstOf(client->invokeMethod("openCamera", Value(), asio::use_awaitable), 10ms));
  // Empty means the 10 ms limit won. The call had already gone out, so its reply is one of the two
  // held at the end.
  EXPECT_FALSE(raced.has_value());

  asio::cancellation_signal signal;
  int completions = 0;
  std::exception_ptr failure;
  client->invokeMethod(
      "openCamera", Value(),
      asio::bind_cancellation_slot(signal.slot(),
                                   asio::bind_executor(loop, [&](std::exception_ptr e, Value) {
                                     ++completions;
                                     failure = e;
                                   })));
  signal.emit(asio::cancellation_type::partial);  // the call cannot be undone: ignored
  // poll runs only what is ready and does not wait, so the count is checked while the call is
  // still open.
  loop.restart();
  loop.poll();
  EXPECT_EQ(completions, 0);
  signal.emit(asio::cancellation_type::terminal);
  EXPECT_EQ(completions, 0) << "never completes inside the cancellation handler";
  drain();
  ASSERT_EQ(completions, 1);
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error& e) {
    // Error codes are equal only if their categories match too, so the failure must carry the
    // generic category of std::errc, not just the same number.
    EXPECT_EQ(e.code(), std::make_error_code(std::errc::operation_canceled));
  }

  // Both calls went out; their late replies go nowhere.
  ASSERT_EQ(fake.held.size(), 2u);
  for (auto& reply : fake.held) reply->Success();
  drain();
  EXPECT_EQ(completions, 1);
  // Only openCamera is held, so this call gets its answer and shows that the client still works
  // after an abandoned call.
  run(client->setCommand("Measure"));
  EXPECT_EQ(fake.calls.back().first, "SetCommand");
}

TEST_F(ClientTest, EachClientTalksToItsOwnHost) {
  // Shares the loop with the fixture's host but has no plugin registered, so a call that strayed
  // to the other host would succeed or show up in fake.calls.
  orva::host::Host bare(loop, orva::host::HostOptions{false});
  OrvaRulerFlow other(bare);
  EXPECT_THROW(run(other.setCommand("Measure")), orva_ruler_flow::MissingPluginError);
  EXPECT_TRUE(fake.calls.empty());
  run(client->setCommand("Measure"));
  EXPECT_EQ(fake.calls.size(), 1u);
  bare.shutdown();
}

TEST_F(ClientTest, ACallStillHeldAtShutdownLetsTheLoopEnd) {
  fake.hold.insert("openCamera");
  bool completed = false;
  // Spawned directly instead of through run, because the test must act while the coroutine is
  // suspended and see whether its handler is ever called.
  asio::co_spawn(loop, client->openCamera(), [&](std::exception_ptr) { completed = true; });
  loop.restart();
  loop.poll();
  ASSERT_EQ(fake.held.size(), 1u);
  // TearDown shuts the same host down again, so shutdown has to accept a second call.
  host->shutdown();
  fake.held.clear();  // the late answer has no host to travel through
  drain();            // returns: nothing keeps the loop waiting for that answer
  // The abandoned coroutine is not resumed, not even with an error, so code after such an await
  // does not run once the host has shut down.
  EXPECT_FALSE(completed);
}

}  // namespace
