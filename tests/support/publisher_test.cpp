/*
 * Checks the delivery rules of Publisher on a loop that the test runs by hand: publish only
 * queues, and listeners are called once the loop runs. Each test therefore publishes first, runs
 * the loop and then compares what the listeners recorded.
 */
#include "support/publisher.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

namespace {

TEST(Publisher, DeliversLaterInOrderToListenersPresentAtPublish) {
  boost::asio::io_context loop;
  orva::Publisher<int> stream(loop.get_executor());
  std::vector<std::string> seen;

  auto a = stream.subscribe([&](const int& v) { seen.push_back("a" + std::to_string(v)); });
  stream.publish(1);
  auto b = stream.subscribe([&](const int& v) { seen.push_back("b" + std::to_string(v)); });
  stream.publish(2);
  EXPECT_TRUE(seen.empty()) << "publish must not call listeners directly";

  loop.run();
  // b subscribed after 1 was published and must not see it: nothing is buffered.
  EXPECT_EQ(seen, (std::vector<std::string>{"a1", "a2", "b2"}));
}

TEST(Publisher, CancelStopsPendingDeliveriesAndIsIdempotent) {
  boost::asio::io_context loop;
  orva::Publisher<int> stream(loop.get_executor());
  std::vector<int> seen;
  orva::Subscription sub;
  // sub is declared first because the listener captures it; it is assigned before the first
  // delivery, since that waits for the loop.
  sub = stream.subscribe([&](const int& v) {
    seen.push_back(v);
    sub.cancel();  // cancelling from inside the listener
  });
  stream.publish(1);
  stream.publish(2);
  loop.run();
  // Both values were queued before the first was delivered, so the cancel has to stop one already
  // on its way.
  EXPECT_EQ(seen, std::vector<int>{1});

  sub.cancel();
  sub.cancel();
  EXPECT_FALSE(sub.active());
  EXPECT_EQ(stream.listenerCount(), 0u);
  stream.publish(3);
  // A loop that ran out of work stays stopped. Without the restart the next run would return at
  // once and prove nothing.
  loop.restart();
  loop.run();
  EXPECT_EQ(seen, std::vector<int>{1});
}

TEST(Publisher, PublishWithoutListenersIsDropped) {
  boost::asio::io_context loop;
  orva::Publisher<int> stream(loop.get_executor());
  stream.publish(7);
  std::vector<int> seen;
  auto s = stream.subscribe([&](const int& v) { seen.push_back(v); });
  loop.run();
  EXPECT_TRUE(seen.empty());
}

}  // namespace
