/*
 * Turns a Value tree into tagged bytes and back. Encoding visits the variant and appends to one
 * output buffer; decoding moves a bounds-checked Reader through the input, and both recurse into
 * lists and maps with a depth counter that starts at 0. Problems in the input surface as
 * CodecError, usually with a byte offset. The two directions mirror each other, so a change to a
 * tag or layout has to be made in both.
 */
#include <bit>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>

#include "orva_host/value.h"

// putFixed() and Reader::fixed() copy numbers without swapping bytes, so a big-endian build would
// write another format. This stops it at compile time.
static_assert(std::endian::native == std::endian::little,
              "the codec copies little-endian numbers straight from memory");

namespace orva::host {

namespace {

// These numbers are the wire format itself, so changing one breaks every peer that still uses the
// old value. A bool is carried entirely by its tag.
enum Tag : uint8_t {
  kNull = 0x00,
  kFalse = 0x01,
  kTrue = 0x02,
  kInt32 = 0x03,
  kInt64 = 0x04,
  kDouble = 0x05,
  kString = 0x06,
  kBytes = 0x07,
  kList = 0x08,
  kMap = 0x09,
};

// Maps up to this size are checked for duplicate keys by a linear scan;
// bigger ones use a hash set so a hostile map cannot make decoding quadratic.
constexpr size_t kLinearKeyCheck = 16;

}  // namespace

const char* kindName(ValueKind kind) {
  switch (kind) {
    case ValueKind::Null: return "null";
    case ValueKind::Bool: return "bool";
    case ValueKind::Int32: return "int32";
    case ValueKind::Int64: return "int64";
    case ValueKind::Double: return "double";
    case ValueKind::String: return "string";
    case ValueKind::Bytes: return "bytes";
    case ValueKind::List: return "list";
    case ValueKind::Map: return "map";
  }
  // Reached only by a value outside the enum. Leaving out a default case lets the compiler warn
  // when a new kind has no name.
  return "unknown";
}

// A class rather than free functions because ValueMap names it as a friend, which gives both
// directions access to entries_.
class Codec {
 public:
  // ------------------------------------------------------------- encoding
  static void put(Bytes& out, uint8_t b) { out.push_back(b); }

  // Tag and number go out in one insert. The int32 value 1 becomes 03 01 00 00 00.
  template <class T>
  static void putFixed(Bytes& out, uint8_t tag, T v) {
    uint8_t buf[1 + sizeof(T)];
    buf[0] = tag;
    std::memcpy(buf + 1, &v, sizeof(T));
    out.insert(out.end(), buf, buf + sizeof buf);
  }

  // Writes seven bits per byte, lowest first, with the top bit set while more follow. 300 becomes
  // AC 02: the low bits 0x2C with 0x80 added, then 300 >> 7 = 2. Ten bytes are enough for 64 bits.
  static void putVarint(Bytes& out, uint64_t v) {
    uint8_t buf[10];
    size_t n = 0;
    // The body runs before the test so that zero still produces one byte.
    do {
      uint8_t b = v & 0x7f;
      v >>= 7;
      buf[n++] = v ? (b | 0x80) : b;
    } while (v);
    out.insert(out.end(), buf, buf + n);
  }

  static void putSized(Bytes& out, const void* data, size_t size) {
    putVarint(out, size);
    const auto* p = static_cast<const uint8_t*>(data);
    out.insert(out.end(), p, p + size);
  }

  static void encodeValue(const Value& v, Bytes& out, int depth) {
    // There is one overload per alternative of Value::Storage, so adding an alternative without
    // handling it here fails to compile or picks a conversion.
    struct Visitor {
      Bytes& out;
      int depth;
      void operator()(std::monostate) { put(out, kNull); }
      void operator()(bool b) { put(out, b ? kTrue : kFalse); }
      void operator()(int32_t i) { putFixed(out, kInt32, i); }
      void operator()(int64_t i) { putFixed(out, kInt64, i); }
      void operator()(double d) { putFixed(out, kDouble, d); }
      void operator()(const std::string& s) {
        put(out, kString);
        putSized(out, s.data(), s.size());
      }
      void operator()(const Bytes& b) {
        put(out, kBytes);
        putSized(out, b.data(), b.size());
      }
      void operator()(const ValueList& l) {
        enter();
        put(out, kList);
        putVarint(out, l.size());
        for (const Value& e : l) encodeValue(e, out, depth + 1);
      }
      void operator()(const ValueMap& m) {
        enter();
        put(out, kMap);
        putVarint(out, m.size());
        for (const auto& [k, e] : m.entries_) {
          // Keys carry no string tag, since nothing else can stand in this position.
          putSized(out, k.data(), k.size());
          encodeValue(e, out, depth + 1);
        }
      }
      // `depth` counts the enclosing containers, so 64 nested ones pass (depths 0 to 63) and the
      // 65th throws. It is called before the container's tag is written.
      void enter() {
        if (depth >= kMaxNestingDepth)
          throw CodecError("cannot encode: containers nested deeper than " +
                           std::to_string(kMaxNestingDepth) + " levels");
      }
    };
    std::visit(Visitor{out, depth}, v.storage());
  }

  // ------------------------------------------------------------- decoding
  class Reader {
   public:
    // Borrows the input, which must outlive the Reader and every view that sized() returns.
    Reader(const uint8_t* data, size_t size) : begin_(data), p_(data), end_(data + size) {}

    size_t remaining() const { return static_cast<size_t>(end_ - p_); }
    size_t offset() const { return static_cast<size_t>(p_ - begin_); }
    bool atEnd() const { return p_ == end_; }

    // Reports the current position, which is after any bytes already consumed, such as the length
    // that turned out too big.
    [[noreturn]] void fail(const std::string& what) const {
      throw CodecError("malformed value at byte " + std::to_string(offset()) + ": " + what);
    }

    uint8_t byte(const char* what) {
      if (p_ == end_) fail(std::string("input ends where ") + what + " was expected");
      return *p_++;
    }

    template <class T>
    T fixed(const char* what) {
      if (remaining() < sizeof(T))
        fail(std::string("input ends inside ") + what + " (" + std::to_string(sizeof(T)) +
             " bytes needed, " + std::to_string(remaining()) + " left)");
      T v;
      // A copy rather than a pointer cast, because the number can start at any address, aligned or
      // not.
      std::memcpy(&v, p_, sizeof(T));
      p_ += sizeof(T);
      return v;
    }

    uint64_t varint(const char* what) {
      uint64_t v = 0;
      for (int i = 0; i < 10; ++i) {
        if (p_ == end_) fail(std::string("input ends inside the ") + what);
        uint8_t b = *p_++;
        // Nine bytes already supply 63 bits, so the tenth may add just one. A larger value,
        // including a set continuation bit, is refused.
        if (i == 9 && b > 1) fail(std::string("the ") + what + " overflows 64 bits");
        v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
        if (!(b & 0x80)) return v;
      }
      fail(std::string("the ") + what + " is longer than 10 bytes");
    }

    // A size is only believed when the bytes it announces are all there, so
    // nothing is ever allocated on the word of the input alone.
    std::string_view sized(const char* what) {
      uint64_t n = varint(what);
      // Compared as 64-bit numbers before any cast or pointer arithmetic, so a huge length cannot
      // wrap around.
      if (n > remaining())
        fail(std::string("the ") + what + " " + std::to_string(n) + " exceeds the " +
             std::to_string(remaining()) + " bytes left");
      std::string_view s(reinterpret_cast<const char*>(p_), static_cast<size_t>(n));
      p_ += n;
      return s;
    }

    // Every element takes at least minBytes, which caps a believable count.
    size_t count(const char* what, size_t minBytes) {
      uint64_t n = varint(what);
      // Dividing avoids the overflow that n * minBytes could have. With 5 bytes left and 2 per
      // entry, a count of 2 passes and 3 fails.
      if (n > remaining() / minBytes)
        fail(std::string("the ") + what + " " + std::to_string(n) + " cannot fit in the " +
             std::to_string(remaining()) + " bytes left");
      return static_cast<size_t>(n);
    }

    const uint8_t* begin_;
    const uint8_t* p_;
    const uint8_t* end_;
  };

  static Value decodeValue(Reader& r, int depth) {
    // Remembered because reading the tag moves the offset on, and the unknown-tag error should
    // point at the tag.
    const size_t at = r.offset();
    const uint8_t tag = r.byte("a value tag");
    switch (tag) {
      case kNull: return Value();
      case kFalse: return Value(false);
      case kTrue: return Value(true);
      case kInt32: return Value(r.fixed<int32_t>("an int32"));
      case kInt64: return Value(r.fixed<int64_t>("an int64"));
      case kDouble: return Value(r.fixed<double>("a double"));
      case kString: return Value(std::string(r.sized("string length")));
      case kBytes: {
        std::string_view s = r.sized("byte array length");
        return Value(Bytes(s.begin(), s.end()));
      }
      case kList: {
        if (depth >= kMaxNestingDepth)
          r.fail("containers nested deeper than " + std::to_string(kMaxNestingDepth) + " levels");
        // The smallest element is a lone tag, such as null, so one byte each.
        const size_t n = r.count("list length", 1);
        ValueList list;
        list.reserve(n);
        for (size_t i = 0; i < n; ++i) list.push_back(decodeValue(r, depth + 1));
        return Value(std::move(list));
      }
      case kMap: {
        if (depth >= kMaxNestingDepth)
          r.fail("containers nested deeper than " + std::to_string(kMaxNestingDepth) + " levels");
        // The smallest entry is an empty key, with its one-byte size, and a value's tag: two
        // bytes.
        const size_t n = r.count("map size", 2);
        ValueMap map;
        map.entries_.reserve(n);
        // The views point into the input buffer, not into the growing entries, so they stay valid
        // for the whole loop.
        std::unordered_set<std::string_view> seen;
        for (size_t i = 0; i < n; ++i) {
          std::string_view key = r.sized("map key length");
          bool duplicate = false;
          // Tests the announced count, not the entries so far, so one map uses the same method
          // throughout.
          if (n <= kLinearKeyCheck) {
            for (const auto& e : map.entries_) duplicate = duplicate || e.first == key;
          } else {
            duplicate = !seen.insert(key).second;
          }
          // A repeated key is an error, where insert_or_assign() would quietly overwrite the
          // earlier value. The check comes before the entry's value is decoded.
          if (duplicate) r.fail("map key \"" + std::string(key) + "\" appears twice");
          Value v = decodeValue(r, depth + 1);
          map.entries_.emplace_back(std::string(key), std::move(v));
        }
        return Value(std::move(map));
      }
      default: {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02x", tag);
        throw CodecError("malformed value at byte " + std::to_string(at) + ": unknown tag " + hex);
      }
    }
  }
};

void encodeTo(const Value& value, Bytes& out) { Codec::encodeValue(value, out, 0); }

Bytes encode(const Value& value) {
  Bytes out;
  encodeTo(value, out);
  return out;
}

Value decode(const uint8_t* data, size_t size) {
  // Checked before the pointer, so null with size 0 is reported as empty input.
  if (size == 0) throw CodecError("malformed value: the input is empty");
  if (data == nullptr) throw CodecError("malformed value: no input buffer");
  Codec::Reader r(data, size);
  Value v = Codec::decodeValue(r, 0);
  // The input must hold exactly one value: the bytes 00 00 decode a null and then fail with one
  // byte left over.
  if (!r.atEnd()) r.fail(std::to_string(r.remaining()) + " bytes left over after the value");
  return v;
}

}  // namespace orva::host
