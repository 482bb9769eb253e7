/*
 * Checks the codec that turns a Value into bytes and back: sample values survive the round trip, a
 * few encodings are pinned byte by byte, and damaged, hostile or too deeply nested input ends in a
 * CodecError. The helpers build the samples and compare them more strictly than == does. Tests of
 * malformed input write the bytes by hand or alter encoded ones, since the encoder would not
 * produce them. The last test covers the ordered map that the codec relies on to keep keys in
 * sequence.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <limits>

#include "orva_host/value.h"

using namespace orva::host;

namespace {

// Equality that also holds for NaN (bit-identical doubles) and tells int32
// from int64, which == on the variant already does.
bool same(const Value& a, const Value& b) {
  // The typed reads of b below rely on this check.
  if (a.kind() != b.kind()) return false;
  if (a.is<double>()) {
    double x = a.get<double>(), y = b.get<double>();
    // With == a NaN would differ from itself, and -0.0 would pass for 0.0.
    return std::memcmp(&x, &y, sizeof x) == 0;
  }
  // Elements are compared through same() again, so a NaN inside a list or map gets the same
  // treatment.
  if (a.is<ValueList>()) {
    const auto &x = a.get<ValueList>(), &y = b.get<ValueList>();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i)
      if (!same(x[i], y[i])) return false;
    return true;
  }
  if (a.is<ValueMap>()) {
    const auto &x = a.get<ValueMap>(), &y = b.get<ValueMap>();
    if (x.size() != y.size()) return false;
    // Both maps are walked in step, so equal entries in a different order count as a difference.
    for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
      if (i->first != j->first || !same(i->second, j->second)) return false;
    return true;
  }
  return a == b;
}

// Wraps an int32 in depth lists: 0 gives a bare 1, and 2 gives [[1]].
Value nested(int depth) {
  Value v(int32_t(1));
  for (int i = 0; i < depth; ++i) v = Value(ValueList{v});
  return v;
}

Value measureEvent() {
  ValueList points;
  for (int i = 0; i < 4; ++i) points.push_back(ValueMap{{"x", 100.0 + i}, {"y", 200.5 - i}});
  return ValueMap{{"type", "measure"},    {"Vertex", int32_t(4)},
                  {"VertexList", points}, {"Length", 412.5},
                  {"Width", 300.25},      {"Height", 150.0},
                  {"InROI", int32_t(1)},  {"ImageFilename", "Images/20240101_120000.jpg"},
                  {"SN", "ORVA-0001"}};
}

Bytes megabyte() {
  Bytes b(1 << 20);
  // The bytes begin 7, 138, 13. Neighbours always differ, so a lost or shifted byte shows up.
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 131 + 7);
  return b;
}

}  // namespace

TEST(Codec, RoundTripsEveryKind) {
  const double inf = std::numeric_limits<double>::infinity();
  // Some cases guard a distinction that is easily lost: the small int64 must not come back as an
  // int32, and the string with a NUL is built with its length because a plain literal would end at
  // the NUL.
  const struct {
    const char* name;
    Value value;
  } cases[] = {
      {"null", Value()},
      {"true", Value(true)},
      {"false", Value(false)},
      {"int32 min", Value(std::numeric_limits<int32_t>::min())},
      {"int32 max", Value(std::numeric_limits<int32_t>::max())},
      {"int32 zero", Value(int32_t(0))},
      {"int64 min", Value(std::numeric_limits<int64_t>::min())},
      {"int64 max", Value(std::numeric_limits<int64_t>::max())},
      {"int64 small", Value(int64_t(5))},
      {"double", Value(0.1)},
      {"negative zero", Value(-0.0)},
      {"NaN", Value(std::numeric_limits<double>::quiet_NaN())},
      {"+inf", Value(inf)},
      {"-inf", Value(-inf)},
      {"denormal", Value(std::numeric_limits<double>::denorm_min())},
      {"empty string", Value("")},
      {"non-ASCII string", Value("ROI比例必须在0.0到1.0之间 ✓")},
      {"string with NUL", Value(std::string("a\0b", 3))},
      {"empty bytes", Value(Bytes{})},
      {"1 MB bytes", Value(megabyte())},
      {"empty list", Value(ValueList{})},
      {"empty map", Value(ValueMap{})},
      {"mixed list", Value(ValueList{Value(), Value(int64_t(-1)), Value("x"), Value(ValueList{})})},
      {"map keeps insertion order", Value(ValueMap{{"z", 1}, {"a", 2}, {"m", ValueMap{}}})},
      {"measure event", measureEvent()},
      {"deepest allowed nesting", nested(kMaxNestingDepth)},
      {"map with empty key", Value(ValueMap{{"", true}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes wire = encode(c.value);
    Value back;
    ASSERT_NO_THROW(back = decode(wire));
    EXPECT_TRUE(same(c.value, back));
    // Encoding the decoded value again must give the same bytes, so nothing such as key order
    // changed on the way.
    EXPECT_EQ(encode(back), wire);
  }
}

TEST(Codec, WireFormatIsTaggedLittleEndianAndLengthPrefixed) {
  EXPECT_EQ(encode(Value(int32_t(0x01020304))), (Bytes{0x03, 0x04, 0x03, 0x02, 0x01}));
  EXPECT_EQ(encode(Value(int64_t(-2))),
            (Bytes{0x04, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));
  // 1.0 is 0x3ff0000000000000 as a double, so its only non-zero bytes come last.
  EXPECT_EQ(encode(Value(1.0)), (Bytes{0x05, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f}));
  EXPECT_EQ(encode(Value("ab")), (Bytes{0x06, 0x02, 'a', 'b'}));
  // A varint byte carries 7 bits, and 300 is 2 * 128 + 44, so the length is written as 0xac 0x02.
  EXPECT_EQ(encode(Value(Bytes(300, 0))).size(), 1u + 2u + 300u);  // two-byte varint
  // From the left: map, one entry, key length 1, the key, then a list of one null. Keys carry no
  // tag of their own.
  EXPECT_EQ(encode(Value(ValueMap{{"k", ValueList{Value()}}})),
            (Bytes{0x09, 0x01, 0x01, 'k', 0x08, 0x01, 0x00}));
}

TEST(Codec, EveryTruncationIsAnError) {
  const Value samples[] = {
      measureEvent(),
      Value(ValueList{Value(int64_t(1) << 40), Value(Bytes(200, 9)), Value("héllo"), Value(2.5)}),
      Value(ValueMap{{"a", ValueMap{{"b", ValueList{Value(true), Value(int32_t(3))}}}}}),
      Value(std::string(200, 'x')),  // multi-byte length prefix
  };
  for (const Value& v : samples) {
    const Bytes wire = encode(v);
    // Every proper prefix is tried, the empty one included. Counts and lengths are written ahead
    // of their contents, so a cut always leaves something promised but absent.
    for (size_t n = 0; n < wire.size(); ++n) {
      SCOPED_TRACE("truncated to " + std::to_string(n) + " of " + std::to_string(wire.size()));
      EXPECT_THROW(decode(wire.data(), n), CodecError);
    }
  }
}

TEST(Codec, MalformedInputIsAnErrorNotACrashOrHugeAllocation) {
  // Nine bytes of 0xff carry 63 bits and ask for another byte. Ending them with 0x01 gives 2^64 -
  // 1, a valid but absurd length, while 0x7f needs more than 64 bits.
  const Bytes ten_ff = Bytes(9, 0xff);
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // Each case names a part of the expected message, so input refused for the wrong reason still
  // fails. The counts must be compared with the bytes left before any memory is reserved: the map
  // claims 127 entries with three bytes to follow.
  const struct {
    const char* name;
    Bytes wire;
    const char* mentions;
  } cases[] = {
      {"unknown tag", {0x0a}, "unknown tag 0x0a"},
      {"unknown high tag", {0xff, 0x00}, "unknown tag 0xff"},
      {"string longer than input", {0x06, 0x05, 'a', 'b'}, "exceeds"},
      {"bytes length near 2^64", cat({{0x07}, ten_ff, {0x01}}), "exceeds"},
      {"list count of 2^35", {0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x00}, "cannot fit"},
      {"map count beyond input", {0x09, 0x7f, 0x01, 'a', 0x00}, "cannot fit"},
      {"varint running past 10 bytes", cat({{0x06}, Bytes(10, 0x80), {0x00}}), "overflows"},
      {"varint overflowing 64 bits", cat({{0x06}, ten_ff, {0x7f}}), "overflows"},
      {"trailing bytes", {0x00, 0x00}, "left over"},
      {"duplicate map key", {0x09, 0x02, 0x01, 'k', 0x00, 0x01, 'k', 0x01}, "twice"},
      {"empty input", {}, "empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      decode(c.wire.data(), c.wire.size());
      ADD_FAILURE() << "decoded without error";
    } catch (const CodecError& e) {
      EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << e.what();
    }
  }
}

TEST(Codec, DuplicateKeysAreFoundInLargeMapsToo) {
  ValueMap m;
  for (int i = 0; i < 40; ++i) m.insert_or_assign("k" + std::to_string(i), int32_t(i));
  Bytes wire = encode(Value(m));
  // Rename the last key to the first one (same length, so sizes stay valid).
  const std::string last = "k39", first = "k10";
  auto pos = std::search(wire.begin(), wire.end(), last.begin(), last.end());
  ASSERT_NE(pos, wire.end());
  std::copy(first.begin(), first.end(), pos);
  EXPECT_THROW(decode(wire), CodecError);
}

TEST(Codec, NestingBeyondTheLimitIsRefusedBothWays) {
  // The round-trip test covers the limit itself, and this is one level past it.
  EXPECT_THROW(encode(nested(kMaxNestingDepth + 1)), CodecError);
  // Hand-built: far deeper than the limit, as a hostile peer would send it.
  Bytes wire;
  // Each pair of bytes opens a list of one element. Depth has to be checked on the way down, since
  // recursing through all 100000 levels could exhaust the stack.
  for (int i = 0; i < 100000; ++i) {
    wire.push_back(0x08);
    wire.push_back(0x01);
  }
  // The innermost null completes the value, leaving depth as the only reason to refuse it.
  wire.push_back(0x00);
  EXPECT_THROW(decode(wire), CodecError);
  Bytes maps;
  // Maps count towards the same limit as lists, and one level too many is enough.
  for (int i = 0; i < kMaxNestingDepth + 1; ++i) {
    maps.insert(maps.end(), {0x09, 0x01, 0x01, 'k'});
  }
  maps.push_back(0x00);
  EXPECT_THROW(decode(maps), CodecError);
}

TEST(ValueMapTest, KeepsOrderAndReplacesInPlace) {
  ValueMap m{{"b", 1}, {"a", 2}};
  m["c"] = 3;
  // Replacing a value keeps the key's place, so "b" stays first, while the new key "c" went to the
  // end.
  m.insert_or_assign("b", Value("replaced"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(m.at("b"), Value("replaced"));
  EXPECT_THROW(m.at("nope"), std::out_of_range);
  EXPECT_TRUE(m.erase("a"));
  EXPECT_FALSE(m.contains("a"));
}
