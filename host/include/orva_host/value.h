// Channel values and the codec that carries them across the plugin boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace orva::host {

class Value;

using Bytes = std::vector<uint8_t>;
using ValueList = std::vector<Value>;

// String-keyed map that keeps insertion order: the application turns event
// maps into ordered JSON, and the order the plugin built a map in is the
// order clients see. Maps on the channel are small, so lookup is linear.
class ValueMap {
 public:
  using Entry = std::pair<std::string, Value>;
  using iterator = std::vector<Entry>::iterator;
  using const_iterator = std::vector<Entry>::const_iterator;

  ValueMap() = default;
  ValueMap(std::initializer_list<Entry> entries);

  // Inserts a null value at the end when the key is absent.
  Value& operator[](std::string_view key);
  // Replaces the value in place (order kept) or appends a new entry.
  void insert_or_assign(std::string key, Value value);
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const;
  // Throws std::out_of_range when the key is absent.
  const Value& at(std::string_view key) const;
  bool erase(std::string_view key);

  size_t size() const;
  bool empty() const;
  void reserve(size_t n);
  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;

  // Order-sensitive: two maps with the same entries in another order differ.
  friend bool operator==(const ValueMap& a, const ValueMap& b);

 private:
  friend class Codec;
  std::vector<Entry> entries_;
};

enum class ValueKind : uint8_t { Null, Bool, Int32, Int64, Double, String, Bytes, List, Map };

const char* kindName(ValueKind kind);

class Value {
 public:
  using Storage = std::variant<std::monostate, bool, int32_t, int64_t, double, std::string, Bytes,
                               ValueList, ValueMap>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool v) : v_(v) {}
  Value(int32_t v) : v_(v) {}
  Value(int64_t v) : v_(v) {}
  Value(double v) : v_(v) {}
  // Without this a string literal would silently become a bool.
  Value(const char* v) : v_(std::string(v)) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(Bytes v) : v_(std::move(v)) {}
  Value(ValueList v) : v_(std::move(v)) {}
  Value(ValueMap v) : v_(std::move(v)) {}

  ValueKind kind() const { return static_cast<ValueKind>(v_.index()); }
  bool isNull() const { return kind() == ValueKind::Null; }

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  const T* getIf() const {
    return std::get_if<T>(&v_);
  }
  template <class T>
  T* getIf() {
    return std::get_if<T>(&v_);
  }
  // Throws std::bad_variant_access on a kind mismatch.
  template <class T>
  const T& get() const {
    return std::get<T>(v_);
  }
  template <class T>
  T& get() {
    return std::get<T>(v_);
  }

  const Storage& storage() const { return v_; }
  Storage& storage() { return v_; }

  // Doubles compare with ==, so a NaN never equals itself.
  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  Storage v_;
};

inline bool operator==(const ValueMap& a, const ValueMap& b) { return a.entries_ == b.entries_; }

// Any malformed input to decode(), and a value too deeply nested to encode.
class CodecError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Containers nested deeper than this are rejected by both directions, which
// bounds the decoder's recursion whatever the input.
inline constexpr int kMaxNestingDepth = 64;

// Wire format (little-endian throughout). One tag byte per value:
//   0x00 null   0x01 false   0x02 true
//   0x03 int32  + 4 bytes    0x04 int64 + 8 bytes   0x05 double + 8 bytes (IEEE 754)
//   0x06 string + size + UTF-8 bytes       0x07 bytes + size + bytes
//   0x08 list   + count + values           0x09 map + count + (size + key bytes, value)*
// size and count are unsigned LEB128 varints of at most 10 bytes.
// A map never holds a key twice; one encoding holds exactly one value.
Bytes encode(const Value& value);
void encodeTo(const Value& value, Bytes& out);  // appends
Value decode(const uint8_t* data, size_t size);
inline Value decode(const Bytes& bytes) { return decode(bytes.data(), bytes.size()); }

// ---- ValueMap members, defined here because they need Value complete ----

inline size_t ValueMap::size() const { return entries_.size(); }
inline bool ValueMap::empty() const { return entries_.empty(); }
inline void ValueMap::reserve(size_t n) { entries_.reserve(n); }
inline ValueMap::iterator ValueMap::begin() { return entries_.begin(); }
inline ValueMap::iterator ValueMap::end() { return entries_.end(); }
inline ValueMap::const_iterator ValueMap::begin() const { return entries_.begin(); }
inline ValueMap::const_iterator ValueMap::end() const { return entries_.end(); }
inline bool ValueMap::contains(std::string_view key) const { return find(key) != nullptr; }

inline ValueMap::ValueMap(std::initializer_list<Entry> entries) {
  for (const auto& e : entries) insert_or_assign(e.first, e.second);
}

inline const Value* ValueMap::find(std::string_view key) const {
  for (const auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

inline Value* ValueMap::find(std::string_view key) {
  for (auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

inline Value& ValueMap::operator[](std::string_view key) {
  if (Value* v = find(key)) return *v;
  entries_.emplace_back(std::string(key), Value());
  return entries_.back().second;
}

inline void ValueMap::insert_or_assign(std::string key, Value value) {
  if (Value* v = find(key)) {
    *v = std::move(value);
    return;
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

inline const Value& ValueMap::at(std::string_view key) const {
  if (const Value* v = find(key)) return *v;
  throw std::out_of_range("ValueMap has no key \"" + std::string(key) + "\"");
}

inline bool ValueMap::erase(std::string_view key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace orva::host
