#pragma once
// Decoding a JSON object into a record through a small table of fields.
// Keys match field keys exactly or, failing that, without regard to ASCII
// case; members are applied in document order, so of two members naming one
// field the later wins. Absent and null members keep what the record holds
// (its defaults); unknown members are ignored; a member of the wrong JSON
// type fails the decode. Include from source files only (pulls in the JSON
// library).

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace foundation::config {

using platform::Expected;
using platform::json::Json;

// TypeName names a JSON value's type the way error messages show it.
std::string TypeName(const Json& v);

Expected<bool> DecodeBool(const Json& v);
Expected<int64_t> DecodeInt(const Json& v);
Expected<double> DecodeNumber(const Json& v);
Expected<std::string> DecodeString(const Json& v);

// DecodeList decodes an array element by element; a null element gives a
// default-constructed value.
template <typename T, typename F>
Expected<std::vector<T>> DecodeList(const Json& v, F&& element) {
  if (!v.is_array()) return platform::Fail("expected array, got " + TypeName(v));
  std::vector<T> out;
  out.reserve(v.size());
  size_t i = 0;
  for (const auto& e : v) {
    if (e.is_null()) {
      out.emplace_back();
    } else {
      Expected<T> d = element(e);
      if (!d) return platform::Wrap("element " + std::to_string(i), d.error());
      out.push_back(std::move(*d));
    }
    ++i;
  }
  return out;
}

// Field table for a record type Rec.
template <typename Rec>
class FieldTable {
 public:
  using Setter = std::function<Expected<void>(Rec&, const Json&)>;

  FieldTable& Custom(std::string key, Setter set) {
    fields_.push_back({std::move(key), std::move(set)});
    return *this;
  }
  FieldTable& Bool(std::string key, bool Rec::*m) {
    return Custom(std::move(key), [m](Rec& r, const Json& v) -> Expected<void> {
      auto d = DecodeBool(v);
      if (!d) return std::unexpected(d.error());
      r.*m = *d;
      return {};
    });
  }
  FieldTable& Int(std::string key, int64_t Rec::*m) {
    return Custom(std::move(key), [m](Rec& r, const Json& v) -> Expected<void> {
      auto d = DecodeInt(v);
      if (!d) return std::unexpected(d.error());
      r.*m = *d;
      return {};
    });
  }
  FieldTable& String(std::string key, std::string Rec::*m) {
    return Custom(std::move(key), [m](Rec& r, const Json& v) -> Expected<void> {
      auto d = DecodeString(v);
      if (!d) return std::unexpected(d.error());
      r.*m = std::move(*d);
      return {};
    });
  }
  template <typename T, typename F>
  FieldTable& List(std::string key, std::vector<T> Rec::*m, F element) {
    return Custom(std::move(key), [m, element](Rec& r, const Json& v) -> Expected<void> {
      auto d = DecodeList<T>(v, element);
      if (!d) return std::unexpected(d.error());
      r.*m = std::move(*d);
      return {};
    });
  }

  // Decode applies the members of obj to rec. A null document changes
  // nothing; anything but an object or null is an error.
  Expected<void> Decode(const Json& obj, Rec& rec) const {
    if (obj.is_null()) return {};
    if (!obj.is_object()) return platform::Fail("expected object, got " + TypeName(obj));
    for (const auto& [key, value] : obj.items()) {
      const Setter* set = Find(key);
      if (!set || value.is_null()) continue;
      if (auto r = (*set)(rec, value); !r)
        return platform::Wrap("field \"" + key + "\"", r.error());
    }
    return {};
  }

  // DecodeValue decodes a whole value into a fresh copy of `start`.
  Expected<Rec> DecodeValue(const Json& obj, Rec start = Rec{}) const {
    if (auto r = Decode(obj, start); !r) return std::unexpected(r.error());
    return start;
  }

 private:
  struct Field {
    std::string key;
    Setter set;
  };

  static bool EqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      char x = a[i], y = b[i];
      if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
      if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
      if (x != y) return false;
    }
    return true;
  }

  const Setter* Find(std::string_view key) const {
    for (const auto& f : fields_)
      if (f.key == key) return &f.set;
    for (const auto& f : fields_)
      if (EqualFold(f.key, key)) return &f.set;
    return nullptr;
  }

  std::vector<Field> fields_;
};

// ParseAndDecode parses bytes as one JSON document and decodes it into rec;
// every failure reads "config parse: <cause>".
template <typename Rec>
Expected<void> ParseAndDecode(std::string_view bytes, const FieldTable<Rec>& table, Rec& rec) {
  auto doc = platform::json::Parse(bytes);
  if (!doc) return platform::Wrap("config parse", doc.error());
  if (auto r = table.Decode(*doc, rec); !r) return platform::Wrap("config parse", r.error());
  return {};
}

}  // namespace foundation::config
