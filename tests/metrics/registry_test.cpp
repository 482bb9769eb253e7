// The metrics registry's text: the exposition format's escapes, histogram
// buckets (cumulative, +Inf, _sum, _count), values, the names it refuses,
// counting from several threads at once, and the real parser's verdict on
// what it writes.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/child_process.h"
#include "metrics/registry.h"
#include "metrics/station_metrics.h"

namespace {

using orva::metrics::Registry;

// The sample lines of `text` that start with `prefix`, in order.
std::vector<std::string> linesStarting(const std::string& text, const std::string& prefix) {
  // Lines are cut at each line feed and returned without it. Text that ends without a line feed
  // still yields its last line, because substr cuts an overlong count down to what is left.
  std::vector<std::string> found;
  size_t from = 0;
  while (from < text.size()) {
    const size_t end = text.find('\n', from);
    const std::string line = text.substr(from, end - from);
    // Searching backwards from position 0 can match only at the start of the line, so this is a
    // prefix test.
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
    // Without this stop, adding 1 to npos would wrap to 0 and the scan would start again from the
    // top.
    if (end == std::string::npos) break;
    from = end + 1;
  }
  return found;
}

TEST(MetricsText, AWholeRegistryRendersExactly) {
  Registry registry;
  auto& requests = registry.counter("demo_requests_total", "Requests.", {"route", "status"});
  // Registered before /a on purpose: the rendered order must come from the label values and not
  // from first use.
  requests.with({"/b", "200"}).inc(2);
  requests.with({"/a", "404"}).inc();
  // A family without labels has a single child, reached with an empty list of values.
  registry.gauge("demo_temperature_celsius", "Temperature.").with({}).set(21.5);
  auto& latency = registry.histogram("demo_latency_seconds", "Latency.", {0.1, 1});
  // 0.0625 and 3 are exact in binary, so the sum prints as 3.0625 without rounding. The first
  // falls within 0.1 and is counted in every bucket; the second is past 1 and is counted only in
  // +Inf.
  latency.with({}).observe(0.0625);
  latency.with({}).observe(3);
  // Children in label order whatever the order they came in; families in
  // the order registered.
  EXPECT_EQ(registry.render(),
            "# HELP demo_requests_total Requests.\n"
            "# TYPE demo_requests_total counter\n"
            "demo_requests_total{route=\"/a\",status=\"404\"} 1\n"
            "demo_requests_total{route=\"/b\",status=\"200\"} 2\n"
            "# HELP demo_temperature_celsius Temperature.\n"
            "# TYPE demo_temperature_celsius gauge\n"
            "demo_temperature_celsius 21.5\n"
            "# HELP demo_latency_seconds Latency.\n"
            "# TYPE demo_latency_seconds histogram\n"
            "demo_latency_seconds_bucket{le=\"0.1\"} 1\n"
            "demo_latency_seconds_bucket{le=\"1\"} 1\n"
            "demo_latency_seconds_bucket{le=\"+Inf\"} 2\n"
            "demo_latency_seconds_sum 3.0625\n"
            "demo_latency_seconds_count 2\n");
}

TEST(MetricsText, LabelValuesAndHelpAreEscaped) {
  struct Case {
    const char* value;
    const char* written;
  } cases[] = {
      {"plain", "plain"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"C:\\dir\\", "C:\\\\dir\\\\"},
      {"two\nlines", "two\\nlines"},
      {"\\n", "\\\\n"},  // a backslash and an n, not a line feed
      {"", ""},
      {"ünïcödé ✓", "ünïcödé ✓"},
      {"tab\there", "tab\there"},  // only the three are escaped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Each value is checked twice, first through the escaping function and then in a rendered
    // sample. An unescaped line feed would split that sample in two, and linesStarting would
    // return only its first half.
    EXPECT_EQ(orva::metrics::escapeLabelValue(c.value), c.written);
    Registry registry;
    registry.counter("demo_total", "Demo.", {"name"}).with({c.value}).inc();
    EXPECT_EQ(linesStarting(registry.render(), "demo_total{"),
              std::vector<std::string>{std::string("demo_total{name=\"") + c.written + "\"} 1"});
  }
  // HELP escapes the backslash and the line feed, and leaves quotes alone.
  EXPECT_EQ(orva::metrics::escapeHelp("a \"b\" \\ c\nd"), "a \"b\" \\\\ c\\nd");
  Registry registry;
  // No child is ever created here, yet the HELP line is expected: a family's heading does not
  // depend on having samples.
  registry.gauge("demo_gauge_value", "first\nsecond \\ third");
  EXPECT_EQ(linesStarting(registry.render(), "# HELP"),
            std::vector<std::string>{"# HELP demo_gauge_value first\\nsecond \\\\ third"});
}

TEST(MetricsText, HistogramBucketsAreCumulativeWithInfSumAndCount) {
  struct Case {
    const char* what;
    std::vector<double> bounds;
    std::vector<double> observed;
    // Counts are cumulative. With bounds 0.25, 0.5 and 1, the values 0.125 and 0.25 give 2, 0.375
    // makes it 3, nothing is added up to 1, and 2 and 7 bring +Inf to 5. The +Inf count therefore
    // equals the total count in each row.
    std::vector<std::string> buckets;  // "le count", +Inf last
    std::string sum;
    std::string count;
  } cases[] = {
      {"nothing observed", {0.5, 1}, {}, {"0.5 0", "1 0", "+Inf 0"}, "0", "0"},
      {"a value on a bound counts in that bound's bucket",
       {0.25, 0.5, 1},
       {0.125, 0.25, 0.375, 2, 7},
       {"0.25 2", "0.5 3", "1 3", "+Inf 5"},
       "9.75",
       "5"},
      {"only past the last bound", {1, 2}, {5, 6}, {"1 0", "2 0", "+Inf 2"}, "11", "2"},
      {"below the first bound, negatives too", {0, 10}, {-4, 0}, {"0 2", "10 2", "+Inf 2"},
       "-4", "2"},
      {"no bounds: +Inf alone", {}, {1, 2, 3}, {"+Inf 3"}, "6", "3"},
      {"NaN goes to +Inf and spoils the sum",
       {1},
       {0.5, std::numeric_limits<double>::quiet_NaN()},
       {"1 1", "+Inf 2"},
       "NaN",
       "2"},
      {"infinity is past every bound", {1}, {std::numeric_limits<double>::infinity()},
       {"1 0", "+Inf 1"}, "+Inf", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Registry registry;
    // The family has a label of its own, so the expected lines also fix the order: the family's
    // labels first, then le.
    auto& family = registry.histogram("demo_seconds", "Demo.", c.bounds, {"kind"});
    orva::metrics::Histogram& histogram = family.with({"x"});
    for (double v : c.observed) histogram.observe(v);
    const std::string text = registry.render();
    std::vector<std::string> expected;
    for (const std::string& b : c.buckets) {
      // Splits an entry such as "0.25 2" at its space. The bound goes into the le label, and the
      // rest, space included, follows the closing brace as the sample's value.
      const size_t space = b.find(' ');
      expected.push_back("demo_seconds_bucket{kind=\"x\",le=\"" + b.substr(0, space) + "\"}" +
                         b.substr(space));
    }
    EXPECT_EQ(linesStarting(text, "demo_seconds_bucket"), expected) << text;
    EXPECT_EQ(linesStarting(text, "demo_seconds_sum"),
              std::vector<std::string>{"demo_seconds_sum{kind=\"x\"} " + c.sum});
    EXPECT_EQ(linesStarting(text, "demo_seconds_count"),
              std::vector<std::string>{"demo_seconds_count{kind=\"x\"} " + c.count});
  }
}

TEST(MetricsText, ValuesAreWrittenAsTheFormatReadsThem) {
  // In these rows plain digits are used from 0.0005 up to 123456, and exponents of at least two
  // digits for 0.00005 and for a million and more. One third needs 16 digits to be read back as
  // the same double.
  struct Case {
    double value;
    const char* written;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {-3, "-3"},
      {0.005, "0.005"},
      {0.0005, "0.0005"},
      {0.00005, "5e-05"},
      {1.0 / 3, "0.3333333333333333"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {-2500000, "-2.5e+06"},
      {1e21, "1e+21"},
      {4294967296.0, "4.294967296e+09"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(orva::metrics::formatValue(c.value), c.written);
  // Counters are integers, never rounded through a double.
  Registry registry;
  // This is 2^53 + 1, the first whole number a double cannot hold. Passing through one would print
  // a value ending in 992.
  registry.counter("demo_total", "Demo.").with({}).inc(9007199254740993ULL);
  EXPECT_EQ(linesStarting(registry.render(), "demo_total"),
            std::vector<std::string>{"demo_total 9007199254740993"});
}

TEST(MetricsRegistry, RefusesWhatTheFormatCannotCarry) {
  struct Case {
    const char* what;
    // Each action gets a registry of its own, so a name registered in one row cannot cause the
    // exception expected in another.
    std::function<void(Registry&)> act;
  } cases[] = {
      {"metric name starting with a digit", [](Registry& r) { r.counter("1_total", "x"); }},
      {"metric name with a dash", [](Registry& r) { r.counter("a-b_total", "x"); }},
      {"empty metric name", [](Registry& r) { r.gauge("", "x"); }},
      {"label name with a colon", [](Registry& r) { r.gauge("g", "x", {"a:b"}); }},
      {"reserved label name", [](Registry& r) { r.gauge("g", "x", {"__name"}); }},
      {"label named twice", [](Registry& r) { r.gauge("g", "x", {"a", "a"}); }},
      {"le on a histogram", [](Registry& r) { r.histogram("h", "x", {1}, {"le"}); }},
      {"bounds not increasing", [](Registry& r) { r.histogram("h", "x", {1, 1}); }},
      {"bounds decreasing", [](Registry& r) { r.histogram("h", "x", {2, 1}); }},
      {"a NaN bound", [](Registry& r) { r.histogram("h", "x", {std::nan("")}); }},
      {"an infinite bound",
       [](Registry& r) { r.histogram("h", "x", {1, std::numeric_limits<double>::infinity()}); }},
      {"a name taken",
       [](Registry& r) {
         // This first registration has to succeed; the exception must come from the second, which
         // reuses the name for another type.
         r.counter("c_total", "x");
         r.gauge("c_total", "y");
       }},
      {"too few label values", [](Registry& r) { r.counter("c_total", "x", {"a", "b"}).with({"1"}); }},
      {"label values without labels", [](Registry& r) { r.counter("c_total", "x").with({"1"}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Registry registry;
    // The exception may come from registering the family or from with(), which checks the number
    // of label values.
    EXPECT_THROW(c.act(registry), std::invalid_argument);
  }
  // What is allowed: colons in metric names, underscores first, digits after.
  Registry registry;
  EXPECT_NO_THROW(registry.gauge("ns:sub_2", "x", {"_a1"}));
}

TEST(MetricsRegistry, ARemovedChildIsNoLongerWritten) {
  Registry registry;
  auto& size = registry.gauge("demo_bytes", "Demo.");
  size.with({}).set(12);
  EXPECT_EQ(linesStarting(registry.render(), "demo_bytes"),
            std::vector<std::string>{"demo_bytes 12"});
  // Removes the child but not the family, so the reference stays usable and a later with() creates
  // the child afresh.
  size.remove({});
  EXPECT_TRUE(linesStarting(registry.render(), "demo_bytes").empty());
  size.remove({});  // twice is nothing
  size.with({}).set(3);
  EXPECT_EQ(linesStarting(registry.render(), "demo_bytes"),
            std::vector<std::string>{"demo_bytes 3"});
}

// Counts from several threads land whole while the text is being written.
TEST(MetricsRegistry, CountsFromManyThreadsAreAllKept) {
  Registry registry;
  auto& counter = registry.counter("demo_total", "Demo.", {"thread"});
  // The histogram and gauge children are looked up once and shared by the threads, while the
  // counter's child is looked up again on each pass. That puts both updates and lookups under
  // contention.
  auto& histogram = registry.histogram("demo_seconds", "Demo.", {0.5}).with({});
  auto& gauge = registry.gauge("demo_open", "Demo.").with({});
  constexpr int kThreads = 4;
  constexpr int kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Two threads share each label, so each child must end at 2 × 20000 = 40000.
      const std::string name = t % 2 == 0 ? "even" : "odd";
      for (int i = 0; i < kEach; ++i) {
        counter.with({name}).inc();
        // Half of the 80000 observations are 0.25 and fall within the 0.5 bound; the other half
        // are 1.0. The sum is 40000 × 0.25 + 40000 × 1 = 50000, and since each partial sum is
        // exact, the order in which threads add cannot change it.
        histogram.observe(i % 2 == 0 ? 0.25 : 1.0);
        // Lives for one pass of the loop. Once the threads are done the gauge must be back at 0,
        // which fails if a single raise or lowering is lost.
        const orva::metrics::GaugeHold open(gauge);
      }
    });
  }
  // Rendering meanwhile must not disturb them.
  for (int i = 0; i < 50; ++i) (void)registry.render();
  // The exact totals hold only once every thread has finished, so the final text is rendered after
  // the joins.
  for (auto& t : threads) t.join();
  const std::string text = registry.render();
  EXPECT_EQ(linesStarting(text, "demo_total{"),
            (std::vector<std::string>{"demo_total{thread=\"even\"} 40000",
                                      "demo_total{thread=\"odd\"} 40000"}));
  EXPECT_EQ(linesStarting(text, "demo_seconds_count"),
            std::vector<std::string>{"demo_seconds_count 80000"});
  EXPECT_EQ(linesStarting(text, "demo_seconds_bucket{le=\"0.5\"}"),
            std::vector<std::string>{"demo_seconds_bucket{le=\"0.5\"} 40000"});
  EXPECT_EQ(linesStarting(text, "demo_seconds_sum"),
            std::vector<std::string>{"demo_seconds_sum 50000"});
  EXPECT_EQ(linesStarting(text, "demo_open "), std::vector<std::string>{"demo_open 0"});
}

// A client can name any method; the label keeps to a fixed set.
TEST(StationMetrics, RequestMethodsOutsideTheKnownSetAreOther) {
  orva::metrics::StationMetrics metrics;
  struct Case {
    const char* sent;
    const char* label;
  } cases[] = {{"GET", "GET"},   {"get", "GET"},         {"dElEtE", "DELETE"}, {"PATCH", "PATCH"},
               {"BREW", "OTHER"}, {"GETX", "OTHER"}, {"", "OTHER"},        {"PROPFIND", "OTHER"}};
  // Route and status stay fixed, so only the method separates the samples. GET and get share one
  // child and give 2, while BREW, GETX, the empty name and PROPFIND add up to 4 under OTHER. GETX
  // shows that a known method as a prefix is not enough.
  for (const Case& c : cases) metrics.countRequest(c.sent, "/r", 200);
  EXPECT_EQ(linesStarting(metrics.registry.render(), "orva_http_requests_total{"),
            (std::vector<std::string>{
                "orva_http_requests_total{method=\"DELETE\",route=\"/r\",status=\"200\"} 1",
                "orva_http_requests_total{method=\"GET\",route=\"/r\",status=\"200\"} 2",
                "orva_http_requests_total{method=\"OTHER\",route=\"/r\",status=\"200\"} 4",
                "orva_http_requests_total{method=\"PATCH\",route=\"/r\",status=\"200\"} 1"}));
}

// promtool, the format's own checker, reads what the registry writes (the
// escapes, NaN and infinities included) and finds nothing to lint; the
// station's own set passes too.
TEST(MetricsText, PromtoolAcceptsTheText) {
  Registry registry;
  auto& requests = registry.counter("demo_requests_total", "Requests \\ with\nescapes.",
                                    {"path", "code"});
  // One label value holds all three characters that need escaping: the quote, the backslash and
  // the line feed.
  requests.with({"/a\"b\\c\nd", "200"}).inc(3);
  requests.with({"", "500"}).inc();
  auto& gauge = registry.gauge("demo_level_ratio", "Levels.", {"kind"});
  gauge.with({"nan"}).set(std::nan(""));
  gauge.with({"inf"}).set(std::numeric_limits<double>::infinity());
  gauge.with({"neg"}).set(-std::numeric_limits<double>::infinity());
  auto& histogram = registry.histogram("demo_wait_seconds", "Waits.", {0.01, 0.1, 1}, {"queue"});
  histogram.with({"x"}).observe(0.05);
  histogram.with({"y\"z"}).observe(5);

  orva::metrics::StationMetrics station;
  station.countRequest("GET", "/v2/measurements/<id>", 404);
  station.measureSeconds.observe(1.5);
  // with({}) creates the sample of a family without labels, so the checker sees a value and not
  // just the heading.
  station.storeRecords.with({}).set(4);
  station.health.with({"scale", "not configured"}).set(1);

  orva::testing::TempDir dir;
  for (const std::string& text : {registry.render(), station.registry.render()}) {
    SCOPED_TRACE(text);
    const std::string file = dir.file("metrics.txt");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the shell reads it. The second pass overwrites the first text.
    std::ofstream(file, std::ios::binary) << text;
    // Error output is merged into the verdict, so a lint message fails the comparison even if the
    // exit status is 0. The test needs promtool on the path: without it the shell reports another
    // status.
    const std::string verdict =
        orva::testing::shellOutput("promtool check metrics < '" + file + "' 2>&1; echo \"exit $?\"");
    EXPECT_EQ(verdict, "exit 0\n");
  }
}

}  // namespace
