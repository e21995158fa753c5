// The generic codec behind codec.h, driven by one descriptor per type:
//
//   template <> struct codec::Schema<Foo> {
//     static constexpr std::string_view kName = "Foo";
//     static constexpr auto kFields = std::make_tuple(
//         MetaField(&Foo::meta), Optional("title", &Foo::title),
//         Required("id", &Foo::id));
//   };
//   TULM_ACP_DEFINE_RECORD(Foo)
//
// Records hold `NullFields null_fields`; unions name their variant members in
// `kMembers` and keep unknown kinds in `other`. Only the .cpp files of this
// module include this header.
#ifndef TULM_INTERNAL_ACP_CODEC_IMPL_H_
#define TULM_INTERNAL_ACP_CODEC_IMPL_H_

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/strings.h"
#include "internal/acp/codec.h"

namespace tulm::acp::codec {

// Converts records, unions and plain records to and from JSON by walking a compile-time tuple of
// member descriptors for each type. On encoding, Written decides whether a member appears and
// EncodeField hands it to the ValueCodec picked by its C++ type; nested types go back through
// ToJson and FromJson, so the walk recurses. Decoding fills a fresh value and moves it into the
// caller's only on success, whereas a union is cleared before its variant is decoded. The Schema
// specialization must come before the TULM_ACP_DEFINE_* line that uses it.
template <typename T>
struct Schema;

// Governs writing and null tracking only. DecodeFields never consults it, so a missing kRequired
// member is no error and keeps its default.
enum class Presence {
  kRequired,   // always written
  kOptional,   // written when it holds a value; an explicit null is remembered
  kUntracked,  // optional, but an explicit null reads as absent and is never written
  kOmitEmpty,  // plain records: written unless empty
};

// The key is a view, so it must point to storage that outlives the descriptor, such as a string
// literal.
template <typename T, typename M>
struct Field {
  std::string_view key;
  M T::*member;
  Presence presence;
  bool object_only = false;  // `_meta`: an object or nothing
};

template <typename T, typename M>
constexpr Field<T, M> Required(std::string_view key, M T::*member) {
  return {key, member, Presence::kRequired};
}
// Meant for member types that can hold nothing, such as std::optional or Json. HoldsValue is
// constantly true for a bare string, number, bool or vector, so such a member would be written
// each time and never count as null.
template <typename T, typename M>
constexpr Field<T, M> Optional(std::string_view key, M T::*member) {
  return {key, member, Presence::kOptional};
}
template <typename T, typename M>
constexpr Field<T, M> Untracked(std::string_view key, M T::*member) {
  return {key, member, Presence::kUntracked};
}
template <typename T, typename M>
constexpr Field<T, M> OmitEmpty(std::string_view key, M T::*member) {
  return {key, member, Presence::kOmitEmpty};
}
template <typename T>
constexpr Field<T, Json> MetaField(Json T::*member) {
  return {"_meta", member, Presence::kOptional, true};
}
template <typename T>
constexpr Field<T, Json> PlainMetaField(Json T::*member) {
  return {"_meta", member, Presence::kOmitEmpty, true};
}

// Where a value sits, for error texts: "ToolCallUpdate.title".
struct Where {
  std::string_view type;
  // Empty when the value as a whole has the wrong type; TypeError then names the type alone,
  // without a dot.
  std::string_view key;
};

Error TypeError(const Json& got, Where where, std::string_view want);
// An untyped value as it is written: numbers must be finite; texts and object
// keys that are not valid UTF-8 get U+FFFD in place of each bad byte, so that
// keys that become equal collapse and sort by their repaired form.
Result<Json> Untyped(const Json& value);
// Untyped(value) as text, without copying a value that needs no repair.
Result<std::string> UntypedText(const Json& value);
// Call it only with a non-finite value: the sign alone picks the text, so 2.0 would be reported as
// "+Inf".
Error UnsupportedNumber(double value);

// HoldsValue answers for optional fields and Empty for kOmitEmpty ones. A nested type counts as
// present even when all its members are defaults; wrap it in std::optional to let it be left out.
// Decode drops the Where because the nested FromJson reports errors under its own type.
template <typename M>
struct ValueCodec {  // records, variants, unions and plain records
  static Result<Json> Encode(const M& v) { return ToJson(v); }
  static Status Decode(const Json& in, M& out, Where) { return FromJson(in, out); }
  static bool HoldsValue(const M&) { return true; }
  static bool Empty(const M&) { return false; }
};

template <>
struct ValueCodec<std::string> {
  static Result<Json> Encode(const std::string& v) { return Json(ValidText(v)); }
  // Null succeeds and leaves the target untouched, which is the default when it comes from
  // DecodeFields; the other scalar codecs do the same. The text is stored unrepaired, since
  // ValidText runs only on encoding.
  static Status Decode(const Json& in, std::string& out, Where w) {
    if (in.is_string()) {
      out = in.get_ref<const std::string&>();
    } else if (!in.is_null()) {
      return std::unexpected(TypeError(in, w, "string"));
    }
    return {};
  }
  static bool HoldsValue(const std::string&) { return true; }
  static bool Empty(const std::string& v) { return v.empty(); }
};

template <>
struct ValueCodec<int64_t> {
  static Result<Json> Encode(int64_t v) { return Json(v); }
  static Status Decode(const Json& in, int64_t& out, Where w) {
    // is_number_integer is also true for unsigned values, hence the second test, which sends them
    // to the range check below. 9223372036854775807 is accepted there, while 9223372036854775808
    // is refused. A value held as floating point, such as 5.0, matches neither branch and is
    // refused too.
    if (in.is_number_integer() && !in.is_number_unsigned()) {
      out = in.get<int64_t>();
    } else if (in.is_number_unsigned() &&
               in.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(in.get<uint64_t>());
    } else if (!in.is_null()) {
      // Fractions and out-of-range numbers are refused, not rounded.
      return std::unexpected(TypeError(in, w, "int64"));
    }
    return {};
  }
  static bool HoldsValue(int64_t) { return true; }
  static bool Empty(int64_t v) { return v == 0; }
};

template <>
struct ValueCodec<double> {
  static Result<Json> Encode(double v) {
    // JSON has no spelling for NaN or infinity, so the whole encoding fails here.
    if (!std::isfinite(v)) return std::unexpected(UnsupportedNumber(v));
    return Json(v);
  }
  static Status Decode(const Json& in, double& out, Where w) {
    // Integers are accepted as well and may round: 9007199254740993 becomes 9007199254740992.
    if (in.is_number()) {
      out = in.get<double>();
    } else if (!in.is_null()) {
      return std::unexpected(TypeError(in, w, "float64"));
    }
    return {};
  }
  static bool HoldsValue(double) { return true; }
  // Negative zero compares equal to 0, so it is left out under kOmitEmpty as well.
  static bool Empty(double v) { return v == 0; }
};

template <>
struct ValueCodec<bool> {
  static Result<Json> Encode(bool v) { return Json(v); }
  static Status Decode(const Json& in, bool& out, Where w) {
    if (in.is_boolean()) {
      out = in.get<bool>();
    } else if (!in.is_null()) {
      return std::unexpected(TypeError(in, w, "bool"));
    }
    return {};
  }
  static bool HoldsValue(bool) { return true; }
  static bool Empty(bool v) { return !v; }
};

// Untyped values: JSON null means absent.
template <>
struct ValueCodec<Json> {
  static Result<Json> Encode(const Json& v) { return Untyped(v); }
  // Stored verbatim. Bad text and non-finite numbers are dealt with only when Encode runs Untyped.
  static Status Decode(const Json& in, Json& out, Where) {
    out = in;
    return {};
  }
  static bool HoldsValue(const Json& v) { return !v.is_null(); }
  static bool Empty(const Json& v) { return v.is_null(); }
};

template <typename X>
struct ValueCodec<std::vector<X>> {
  static Result<Json> Encode(const std::vector<X>& v) {
    Json out = Json::array();
    for (const X& item : v) {
      Result<Json> j = ValueCodec<X>::Encode(item);
      if (!j) return j;
      out.push_back(std::move(*j));
    }
    return out;
  }
  static Status Decode(const Json& in, std::vector<X>& out, Where w) {
    // Unlike the scalars, a list refuses null; a field that may be null needs std::optional around
    // the vector.
    if (!in.is_array()) return std::unexpected(TypeError(in, w, "array"));
    // Elements start at their defaults, so a null scalar element keeps its place: [1,null,3] read
    // as int64_t gives 1, 0, 3.
    std::vector<X> items(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
      // The same Where is passed for each element, so an error names the list field and not the
      // index.
      if (Status st = ValueCodec<X>::Decode(in[i], items[i], w); !st) return st;
    }
    out = std::move(items);
    return {};
  }
  static bool HoldsValue(const std::vector<X>&) { return true; }
  static bool Empty(const std::vector<X>& v) { return v.empty(); }
};

template <typename X>
struct IsVector : std::false_type {};
template <typename X>
struct IsVector<std::vector<X>> : std::true_type {};

// Optional values and lists: nullopt is absent; a present empty list is a value.
template <typename X>
struct ValueCodec<std::optional<X>> {
  static Result<Json> Encode(const std::optional<X>& v) {
    // Reached for a kRequired optional or a list element, where the slot must still be written. An
    // absent kOptional field is stopped earlier by Written.
    if (!v) return Json(nullptr);
    return ValueCodec<X>::Encode(*v);
  }
  static Status Decode(const Json& in, std::optional<X>& out, Where w) {
    // Null is consumed before the inner codec sees it, which is how an optional list accepts null
    // although a bare list does not.
    if (in.is_null()) {
      out.reset();
      return {};
    }
    X value{};
    if (Status st = ValueCodec<X>::Decode(in, value, w); !st) return st;
    out = std::move(value);
    return {};
  }
  static bool HoldsValue(const std::optional<X>& v) { return v.has_value(); }
  // An optional list is empty without elements; any other present value is not.
  static bool Empty(const std::optional<X>& v) {
    if (!v) return true;
    // A present list with no elements is dropped under kOmitEmpty but written as [] under
    // kOptional, where HoldsValue looks only at has_value. An optional int64_t holding 0 is
    // written in both cases.
    if constexpr (IsVector<X>::value) return v->empty();
    return false;
  }
};

template <typename T, typename M>
bool HoldsValue(const Field<T, M>&, const M& v) {
  return ValueCodec<M>::HoldsValue(v);
}

template <typename T, typename M>
Result<Json> EncodeField(const Field<T, M>& f, const M& v) {
  if constexpr (std::is_same_v<M, Json>) {
    if (f.object_only && !v.is_null() && !v.is_object()) {
      return std::unexpected(Errorf("acp: {}.{} must be an object", Schema<T>::kName, f.key));
    }
  }
  return ValueCodec<M>::Encode(v);
}

template <typename T, typename M>
Status DecodeField(const Field<T, M>& f, const Json& in, M& out) {
  Where where{Schema<T>::kName, f.key};
  if constexpr (std::is_same_v<M, Json>) {
    // Null passes so that DecodeRecord can still record it as an explicit null.
    if (f.object_only && !in.is_null() && !in.is_object()) {
      return std::unexpected(TypeError(in, where, "object"));
    }
  }
  return ValueCodec<M>::Decode(in, out, where);
}

// An optional field's encoding is left out while it holds nothing; `_meta` is
// also left out while it has no members.
template <typename T, typename M>
bool Written(const Field<T, M>& f, const M& v) {
  // Must come first: a required Json that is null is written as null, not skipped.
  if (f.presence == Presence::kRequired) return true;
  if constexpr (std::is_same_v<M, Json>) {
    // An empty object is not null, so HoldsValue and Empty would both let `{}` be written. A
    // non-object falls through, counts as a value and is then refused by EncodeField.
    if (f.object_only && v.is_object()) return !v.empty();
  }
  if (f.presence == Presence::kOmitEmpty) return !ValueCodec<M>::Empty(v);
  return ValueCodec<M>::HoldsValue(v);
}

// Visits the elements in order and stops at the first callback that returns false. False therefore
// means "stop", either for an error or for a match already found; callers pass results out through
// captured variables.
template <typename Tuple, typename Fn>
bool ForEach(const Tuple& t, Fn&& fn) {
  return std::apply([&](const auto&... e) { return (fn(e) && ...); }, t);
}

// A value outranks its mark. If `title` was read as null and is then assigned, the stale mark has
// no effect and the value is written; clearing the value again brings the null back.
template <typename T, typename M>
bool IsMarked(const T& rec, const Field<T, M>& f) {
  return f.presence == Presence::kOptional && !HoldsValue(f, rec.*f.member) &&
         rec.null_fields.contains(f.key);
}

template <typename T>
Result<Json> EncodeRecord(const T& rec) {
  Json out = Json::object();
  std::optional<Error> err;
  ForEach(Schema<T>::kFields, [&](const auto& f) {
    const auto& v = rec.*f.member;
    if (Written(f, v)) {
      Result<Json> j = EncodeField(f, v);
      if (!j) {
        err = j.error();
        return false;
      }
      out[std::string(f.key)] = std::move(*j);
    } else if (IsMarked(rec, f)) {
      out[std::string(f.key)] = nullptr;
    }
    return true;
  });
  if (err) return std::unexpected(*err);
  return out;
}

// A fresh record from an object's members; null gives the empty record.
template <typename T>
Result<T> DecodeFields(const Json& in) {
  // Members missing from the input keep these defaults, and keys without a descriptor are ignored.
  T fresh{};
  if (in.is_null()) return fresh;
  if (!in.is_object()) return std::unexpected(TypeError(in, {Schema<T>::kName, {}}, "object"));
  std::optional<Error> err;
  ForEach(Schema<T>::kFields, [&](const auto& f) {
    const Json* member = json::FindMember(in, f.key);
    if (member == nullptr) return true;
    if (Status st = DecodeField(f, *member, fresh.*f.member); !st) {
      err = st.error();
      return false;
    }
    return true;
  });
  if (err) return std::unexpected(*err);
  return fresh;
}

template <typename T>
Status DecodeRecord(const Json& in, T& out) {
  Result<T> fresh = DecodeFields<T>(in);
  if (!fresh) return std::unexpected(fresh.error());
  // The null scan matches keys exactly: "Title": null does not mark `title`.
  ForEach(Schema<T>::kFields, [&](const auto& f) {
    if (f.presence != Presence::kOptional) return true;
    // find gives end() when the input is itself null, so a null record decodes to an empty one
    // with no marks.
    auto it = in.find(f.key);
    if (it != in.end() && it->is_null()) {
      (*fresh).*f.member = {};
      fresh->null_fields.emplace(f.key);
    }
    return true;
  });
  // Replaces the whole record, so marks left from an earlier decode disappear too.
  out = std::move(*fresh);
  return {};
}

// An unknown key, or one whose field is not kOptional, answers false.
template <typename T>
bool RecordIsNull(const T& rec, std::string_view key) {
  bool marked = false;
  ForEach(Schema<T>::kFields, [&](const auto& f) {
    if (f.key != key) return true;
    marked = IsMarked(rec, f);
    return false;
  });
  return marked;
}

template <typename T>
void RecordSetNull(T& rec, std::string_view key) {
  ForEach(Schema<T>::kFields, [&](const auto& f) {
    if (f.key != key) return true;
    if (f.presence == Presence::kOptional) {
      // The value is cleared along with marking, because IsMarked ignores the mark while a value
      // is held. Unknown keys and fields that are not kOptional are silently left alone.
      rec.*f.member = {};
      rec.null_fields.emplace(key);
    }
    return false;
  });
}

using OrderedFields = std::vector<std::pair<std::string_view, Json>>;

template <typename T>
Result<OrderedFields> EncodePlainFields(const T& rec) {
  OrderedFields out;
  std::optional<Error> err;
  ForEach(Schema<T>::kFields, [&](const auto& f) {
    const auto& v = rec.*f.member;
    if (!Written(f, v)) return true;
    Result<Json> j = EncodeField(f, v);
    if (!j) {
      err = j.error();
      return false;
    }
    // The key stays a view into the descriptor in Schema<T>::kFields, so it remains valid after
    // the record is gone.
    out.emplace_back(f.key, std::move(*j));
    return true;
  });
  if (err) return std::unexpected(*err);
  return out;
}

Json SortedObject(OrderedFields fields);
std::string OrderedText(const OrderedFields& fields);

template <typename T>
Result<Json> EncodePlain(const T& rec) {
  Result<OrderedFields> fields = EncodePlainFields(rec);
  if (!fields) return std::unexpected(fields.error());
  return SortedObject(std::move(*fields));
}

// Only the outermost record keeps declaration order. Nested plain records were already turned into
// sorted objects by ToJson.
template <typename T>
Result<std::string> MarshalPlain(const T& rec) {
  Result<OrderedFields> fields = EncodePlainFields(rec);
  if (!fields) return std::unexpected(fields.error());
  return OrderedText(*fields);
}

// Needs no second pass for nulls, so T does not have to carry null_fields.
template <typename T>
Status DecodePlain(const Json& in, T& out) {
  Result<T> fresh = DecodeFields<T>(in);
  if (!fresh) return std::unexpected(fresh.error());
  out = std::move(*fresh);
  return {};
}

template <typename P>
struct MemberOf;
template <typename C, typename M>
struct MemberOf<M C::*> {
  using type = M;
};

// Takes the key from the first variant only, so all variants of a union must share one
// discriminator key. The const of kMembers is removed because a const tuple yields const element
// types, which MemberOf's specialization does not match.
template <typename T>
constexpr std::string_view UnionKey() {
  using FirstMember = std::tuple_element_t<0, std::remove_const_t<decltype(Schema<T>::kMembers)>>;
  return MemberOf<FirstMember>::type::value_type::kKey;
}

template <typename T>
Result<Json> EncodeUnion(const T& u) {
  int present = u.other.is_null() ? 0 : 1;
  ForEach(Schema<T>::kMembers, [&](auto m) {
    if ((u.*m).has_value()) ++present;
    return true;
  });
  // `other` counts like a variant: an empty union gives 0, and one variant plus `other` gives 2;
  // both are refused.
  if (present != 1) {
    return std::unexpected(Errorf("acp: {} must contain exactly one variant", Schema<T>::kName));
  }
  if (!u.other.is_null()) {
    if (!u.other.is_object()) return std::unexpected(NotAnObject(Schema<T>::kName));
    return Untyped(u.other);
  }
  // A placeholder that is always replaced, since the count above proved that one variant is
  // present. It then carries that variant's value or its error.
  Result<Json> out = Json(nullptr);
  ForEach(Schema<T>::kMembers, [&](auto m) {
    if (!(u.*m).has_value()) return true;
    out = ToJson(*(u.*m));
    return false;
  });
  return out;
}

template <typename T>
Status DecodeUnion(const Json& in, T& out) {
  constexpr std::string_view key = UnionKey<T>();
  std::string discriminator;
  if (in.is_object()) {
    const Json* d = json::FindMember(in, key);
    if (d != nullptr && d->is_string()) {
      discriminator = d->get<std::string>();
    } else if (d != nullptr && !d->is_null()) {
      return std::unexpected(TypeError(*d, {Schema<T>::kName, key}, "string"));
    }
  } else if (!in.is_null()) {
    return std::unexpected(TypeError(in, {Schema<T>::kName, {}}, "object"));
  }
  // Type errors found above leave the target as it was. From here on it is empty, so a failing
  // variant leaves no old contents behind.
  out = T{};
  bool matched = false;
  Status result;
  ForEach(Schema<T>::kMembers, [&](auto m) {
    using V = typename MemberOf<decltype(m)>::type::value_type;
    if (discriminator != V::kFixed) return true;
    matched = true;
    V variant{};
    // The variant gets the whole object, because its payload members sit beside the discriminator.
    result = FromJson(in, variant);
    if (result) out.*m = std::move(variant);
    return false;
  });
  // Kept apart from the result so that a known kind that fails to decode reports its error instead
  // of landing in `other`.
  if (matched) return result;
  // An unknown kind is kept whole, so EncodeUnion can write it back. Null input and a missing,
  // null or empty discriminator go on to the error below.
  if (!discriminator.empty()) {
    out.other = in;
    return {};
  }
  return std::unexpected(
      Errorf("acp: missing discriminator {} in {}", Quote(key), Schema<T>::kName));
}

}  // namespace tulm::acp::codec

// Use it inside tulm::acp, since the names in the expansion are unqualified or relative to that
// namespace. T must have a null_fields member.
#define TULM_ACP_DEFINE_RECORD(T)                                                               \
  Result<Json> ToJson(const T& value) { return codec::EncodeRecord(value); }                    \
  Status FromJson(const Json& in, T& out) { return codec::DecodeRecord(in, out); }              \
  bool IsNull(const T& value, std::string_view key) { return codec::RecordIsNull(value, key); } \
  void SetNull(T& value, std::string_view key) { codec::RecordSetNull(value, key); }

#define TULM_ACP_DEFINE_UNION(T)                                            \
  Result<Json> ToJson(const T& value) { return codec::EncodeUnion(value); } \
  Status FromJson(const Json& in, T& out) { return codec::DecodeUnion(in, out); }

#define TULM_ACP_DEFINE_PLAIN(T)                                                  \
  Result<Json> ToJson(const T& value) { return codec::EncodePlain(value); }       \
  Status FromJson(const Json& in, T& out) { return codec::DecodePlain(in, out); } \
  Result<std::string> Marshal(const T& value) { return codec::MarshalPlain(value); }

#endif  // TULM_INTERNAL_ACP_CODEC_IMPL_H_
