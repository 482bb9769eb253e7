/*
 * Checks names when a family is registered, counts observations into buckets and writes the text
 * format. Rendering runs from the registry through FamilyBase::render, which writes the header and
 * takes the family's lock, to the renderSamples of the metric's kind, which builds its lines with
 * labelText and sampleLine. Locks are taken in the order registry, then family. Metric values are
 * relaxed atomics, so counting goes on while a render holds both locks.
 */
#include "metrics/registry.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

namespace orva::metrics {

namespace {

// The ranges are spelled out so that the locale has no say. A digit passes only after the first
// character: "x2" is accepted, "2x" is not.
bool isMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Unlike a metric name, a label name may not contain a colon.
bool isLabelName(std::string_view name) {
  if (name.empty() || name.starts_with("__")) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

std::string integerText(uint64_t value) {
  // The largest uint64_t has 20 digits, so 24 characters suffice and the conversion cannot run out
  // of room.
  char text[24];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

}  // namespace

// Works in a single pass, so a backslash added for a quote or line feed is not itself escaped
// again.
std::string escapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Quotes stay as they are because HELP text is not written between quotes.
std::string escapeHelp(std::string_view help) {
  std::string out;
  out.reserve(help.size());
  for (const char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// 250 is first written as 2.5e+02; its exponent 2 is in range, so it becomes "250". 1000000 gives
// exponent 6 and stays "1e+06"; 0.0001 gives -4 and is written plain.
std::string formatValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // The shortest digits that read back as the same double, in exponent
  // form when the decimal exponent is below -4 or 6 and above, else plain:
  // the form other exporters write, which matters where the value becomes
  // a label (a bucket's "le" must be the same text on every station).
  char text[40];
  const char* end =
      std::to_chars(text, text + sizeof text, value, std::chars_format::scientific).ptr;
  const std::string_view scientific(text, static_cast<size_t>(end - text));
  int exponent = 0;
  const size_t e = scientific.find('e');
  const char* digits = scientific.data() + e + 1;
  // from_chars accepts a minus sign but no plus; without the skip, 1e+06 would leave the exponent
  // at 0 and come out plain.
  if (*digits == '+') ++digits;
  std::from_chars(digits, end, exponent);
  if (exponent < -4 || exponent >= 6) return std::string(scientific);
  // Overwrites the buffer that `scientific` views, which is no longer needed. With exponents from
  // -4 to 5 the plain form fits in 40 characters.
  end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed).ptr;
  return std::string(text, static_cast<size_t>(end - text));
}

// ---- Histogram ----

Histogram::Histogram(std::vector<double> bounds) : bounds_(std::move(bounds)) {
  for (size_t i = 0; i < bounds_.size(); ++i) {
    if (!std::isfinite(bounds_[i])) throw std::invalid_argument("histogram bounds must be finite");
    if (i > 0 && !(bounds_[i - 1] < bounds_[i])) {
      throw std::invalid_argument("histogram bounds must increase strictly");
    }
  }
  // One slot more than there are bounds, for +Inf; make_unique starts them all at zero.
  counts_ = std::make_unique<std::atomic<uint64_t>[]>(bounds_.size() + 1);
}

// With bounds 1 and 5, the value 1 goes to slot 0, 3 to slot 1 and 9 to slot 2. NaN needs its own
// case because it compares false with every bound, and lower_bound would then return the first
// one.
void Histogram::observe(double value) {
  // The first bound the value does not exceed; past every bound (and NaN,
  // which no bound holds) is the +Inf bucket.
  const size_t bucket =
      std::isnan(value)
          ? bounds_.size()
          : static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), value) -
                                bounds_.begin());
  counts_[bucket].fetch_add(1, std::memory_order_relaxed);
  // The count and the sum are two separate steps, so a snapshot taken between them can hold one
  // without the other.
  sum_.fetch_add(value, std::memory_order_relaxed);
}

// Slots holding 2, 0 and 3 become 2, 2 and 5. Summing on the way keeps the result from decreasing
// even while other threads count.
Histogram::Snapshot Histogram::snapshot() const {
  Snapshot snapshot;
  snapshot.cumulative.resize(bounds_.size() + 1);
  uint64_t running = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    running += counts_[i].load(std::memory_order_relaxed);
    snapshot.cumulative[i] = running;
  }
  snapshot.sum = sum_.load(std::memory_order_relaxed);
  return snapshot;
}

// ---- Families ----

FamilyBase::FamilyBase(std::string name, std::string help, std::vector<std::string> labelNames,
                       const char* type)
    : name_(std::move(name)),
      help_(std::move(help)),
      labelNames_(std::move(labelNames)),
      type_(type) {
  // Reads the members, since the parameters have already been moved from.
  if (!isMetricName(name_)) throw std::invalid_argument("not a metric name: \"" + name_ + "\"");
  for (size_t i = 0; i < labelNames_.size(); ++i) {
    const std::string& label = labelNames_[i];
    if (!isLabelName(label)) throw std::invalid_argument("not a label name: \"" + label + "\"");
    // Searches only the names before this one; a search of the whole list would find the label
    // itself.
    if (std::find(labelNames_.begin(), labelNames_.begin() + static_cast<std::ptrdiff_t>(i),
                  label) != labelNames_.begin() + static_cast<std::ptrdiff_t>(i)) {
      throw std::invalid_argument("label \"" + label + "\" named twice in " + name_);
    }
  }
}

// labelText pairs values with names by index, so a longer list must not get in as a child's key.
void FamilyBase::checkArity(size_t values) const {
  if (values != labelNames_.size()) {
    throw std::invalid_argument(name_ + " takes " + std::to_string(labelNames_.size()) +
                                " label values, not " + std::to_string(values));
  }
}

std::string FamilyBase::labelText(const std::vector<std::string>& values) const {
  std::string text;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += ',';
    text += labelNames_[i];
    text += "=\"";
    text += escapeLabelValue(values[i]);
    text += '"';
  }
  return text;
}

// Name "x", suffix "_bucket", labels a="b", extra le="1" and value 3 give x_bucket{a="b",le="1"}
// 3. With neither labels nor extra the braces are left out.
void FamilyBase::sampleLine(std::string& out, std::string_view suffix, std::string_view labels,
                            std::string_view extra, std::string_view value) const {
  out += name_;
  out += suffix;
  if (!labels.empty() || !extra.empty()) {
    out += '{';
    out += labels;
    if (!labels.empty() && !extra.empty()) out += ',';
    out += extra;
    out += '}';
  }
  out += ' ';
  out += value;
  out += '\n';
}

// The header needs no lock, as name, help and type stay unchanged after construction; the lock
// guards the children. A family without children still gets its header.
void FamilyBase::render(std::string& out) const {
  out += "# HELP ";
  out += name_;
  out += ' ';
  out += escapeHelp(help_);
  out += "\n# TYPE ";
  out += name_;
  out += ' ';
  out += type_;
  out += '\n';
  std::lock_guard lock(mutex_);
  renderSamples(out);
}

template <>
void Family<Counter>::renderSamples(std::string& out) const {
  for (const auto& [values, counter] : children_) {
    // Integer text keeps every digit; formatValue would turn 1000000 into 1e+06 and a double is
    // inexact above 2^53.
    sampleLine(out, "", labelText(values), "", integerText(counter->value()));
  }
}

template <>
void Family<Gauge>::renderSamples(std::string& out) const {
  for (const auto& [values, gauge] : children_) {
    sampleLine(out, "", labelText(values), "", formatValue(gauge->value()));
  }
}

template <>
void Family<Histogram>::renderSamples(std::string& out) const {
  for (const auto& [values, histogram] : children_) {
    const std::string labels = labelText(values);
    // One snapshot serves all the lines of this child, so its buckets and its count agree.
    const Histogram::Snapshot snapshot = histogram->snapshot();
    const std::vector<double>& bounds = histogram->bounds();
    for (size_t i = 0; i < bounds.size(); ++i) {
      sampleLine(out, "_bucket", labels, "le=\"" + formatValue(bounds[i]) + "\"",
                 integerText(snapshot.cumulative[i]));
    }
    const uint64_t count = snapshot.cumulative.back();
    sampleLine(out, "_bucket", labels, "le=\"+Inf\"", integerText(count));
    sampleLine(out, "_sum", labels, "", formatValue(snapshot.sum));
    sampleLine(out, "_count", labels, "", integerText(count));
  }
}

// ---- Registry ----

void Registry::add(std::unique_ptr<FamilyBase> family) {
  // Held over both the search and the insertion, so two threads cannot register the same name.
  // Growing the vector moves pointers only, and references to families stay valid.
  std::lock_guard lock(mutex_);
  for (const auto& known : families_) {
    if (known->name() == family->name()) {
      throw std::invalid_argument("metric \"" + family->name() + "\" registered twice");
    }
  }
  families_.push_back(std::move(family));
}

Family<Counter>& Registry::counter(std::string name, std::string help,
                                   std::vector<std::string> labelNames) {
  // Must be read before labelNames is moved into the family.
  const bool unlabelled = labelNames.empty();
  auto family =
      std::make_unique<Family<Counter>>(std::move(name), std::move(help), std::move(labelNames),
                                        "counter", [] { return std::make_unique<Counter>(); });
  // Taken before the pointer is given away; the family itself stays where it is on the heap.
  Family<Counter>& kept = *family;
  add(std::move(family));
  if (unlabelled) kept.with({});
  return kept;
}

Family<Gauge>& Registry::gauge(std::string name, std::string help,
                               std::vector<std::string> labelNames) {
  const bool unlabelled = labelNames.empty();
  auto family =
      std::make_unique<Family<Gauge>>(std::move(name), std::move(help), std::move(labelNames),
                                      "gauge", [] { return std::make_unique<Gauge>(); });
  Family<Gauge>& kept = *family;
  add(std::move(family));
  // Makes the only child at once, so the gauge is rendered as 0 before anyone sets it.
  if (unlabelled) kept.with({});
  return kept;
}

Family<Histogram>& Registry::histogram(std::string name, std::string help,
                                       std::vector<double> bounds,
                                       std::vector<std::string> labelNames) {
  // renderSamples adds its own "le" to the bucket lines, and a second one would clash with it.
  if (std::find(labelNames.begin(), labelNames.end(), "le") != labelNames.end()) {
    throw std::invalid_argument("a histogram's labels cannot include \"le\"");
  }
  // Checked now rather than at the first child.
  const Histogram probe(bounds);
  const bool unlabelled = labelNames.empty();
  // The factory keeps the bounds and copies them into each child, so children share the same
  // buckets.
  auto family = std::make_unique<Family<Histogram>>(
      std::move(name), std::move(help), std::move(labelNames), "histogram",
      [bounds = std::move(bounds)] { return std::make_unique<Histogram>(bounds); });
  Family<Histogram>& kept = *family;
  add(std::move(family));
  if (unlabelled) kept.with({});
  return kept;
}

std::string Registry::render() const {
  std::string out;
  // Registration waits until the whole text is built; Family::with waits only while its own family
  // is being written.
  std::lock_guard lock(mutex_);
  for (const auto& family : families_) family->render(out);
  return out;
}

}  // namespace orva::metrics
