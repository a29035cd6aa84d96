// The visitors that turn wire descriptions into bytes and back.
//
// Internal to the wire library: include it only from .cpp files that
// instantiate codecs explicitly (request_codec.cpp, response_codec.cpp,
// record_codec.cpp, request_encoding.cpp, response_encoding.cpp).
//
// One walk writes every body: WireWriteVisitor over a sink. The sink decides
// whether bytes are appended to a vector, streamed through a
// BoundedWireWriter or only counted, so the exact size, the buffer encoder
// and the bounded encoder cannot disagree.
//
// WireReadVisitor decodes and charges the message's DecodeReservation
// before it fills each slot: eight units per byte of the slot's type for a
// field or a sequence or array element (sequences once more when they find
// their end), eight per path byte plus eight at its end, one per byte of
// text or bulk data. No storage is reserved from a count read off the wire.
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/text.h"
#include "wire/body_codec.h"
#include "wire/decode_budget.h"
#include "wire/message_codec.h"
#include "wire/payload.h"
#include "wire/wire_kinds.h"
#include "wire/wire_traits.h"

namespace vez::wire_detail {

using namespace wire_traits;

// Runs the type's acceptance check on a decoded value, which may normalise
// it; true when the type has none.
template <class T>
bool wire_accept(T& v) {
  // A WireDescription<T>::accept is preferred over a member wire_accept; the choice is made at
  // compile time by the requires-expressions.
  if constexpr (requires { WireDescription<T>::accept(v); }) {
    return WireDescription<T>::accept(v);
  } else if constexpr (requires { T::wire_accept(v); }) {
    return T::wire_accept(v);
  } else {
    return true;
  }
}

// Depends on the type, so each static_assert using it fires only when its branch is instantiated.
template <class>
constexpr bool kAlwaysFalse = false;

// ---------------------------------------------------------------------------
// Sinks of WireWriteVisitor.

struct VecSink {
  // Appends to a vector the caller owns; never fails and never clears it.
  std::vector<uint8_t>& out;
  bool put_u8(uint8_t b) {
    out.push_back(b);
    return true;
  }
  bool put_varint(uint64_t v) {
    uint8_t buf[10];
    // Encodes into a 10-byte stack buffer and copies the bytes actually used.
    size_t n = vez::put_varint(v, buf);
    out.insert(out.end(), buf, buf + n);
    return true;
  }
  bool put_bytes(std::span<const uint8_t> b) {
    out.insert(out.end(), b.begin(), b.end());
    return true;
  }
};

struct SizeSink {
  // Counts the bytes VecSink would append; varint_length must agree with put_varint for the two to
  // match.
  uint64_t total = 0;
  bool put_u8(uint8_t) {
    ++total;
    return true;
  }
  bool put_varint(uint64_t v) {
    total += varint_length(v);
    return true;
  }
  bool put_bytes(std::span<const uint8_t> b) {
    total += b.size();
    return true;
  }
};

struct BoundedSink {
  // Returns the bounded writer's own success, so running out of room stops the walk.
  BoundedWireWriter& w;
  bool put_u8(uint8_t b) { return w.put_u8(b); }
  bool put_varint(uint64_t v) { return w.put_varint(v); }
  bool put_bytes(std::span<const uint8_t> b) { return w.put(b); }
};

inline std::span<const uint8_t> as_bytes(const std::string& s) {
  // A view over the string's characters, valid only while the string lives and is unchanged.
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

template <class Sink>
class WireWriteVisitor {
 public:
  explicit WireWriteVisitor(Sink& sink) : sink_(sink) {}
  bool ok() const { return ok_; }

  template <class T, class K = wire_kind::Auto>
  void field(std::string_view, const T& value, K kind = {}) {
    // The name is not written; fields go out in the order the description visits them.
    write(value, kind);
  }
  template <class T, class K = wire_kind::Auto>
  void secret(std::string_view, const T& value, K kind = {}) {
    // Written exactly like a field; secret only marks the field for other visitors.
    write(value, kind);
  }
  template <class T, class K = wire_kind::Auto>
  void value(const T& value, K kind = {}) {
    write(value, kind);
  }
  template <class T>
  void local(std::string_view, const T&) {}

  template <class T, class K>
  void write(const T& v, K kind) {
    // After the first failure every later write returns here, so the writer's recorded error is
    // the first one.
    if (!ok_) return;
    if constexpr (kIsStringKind<K>) {
      static_assert(std::is_same_v<T, std::string>, "kText/kPath describe std::string fields");
      // A string with a string kind is a varint length and then its raw bytes: "abc" is 3, 'a',
      // 'b', 'c'.
      ok_ = sink_.put_varint(v.size()) && sink_.put_bytes(as_bytes(v));
    } else if constexpr (std::is_same_v<T, std::string>) {
      // A plain std::string must name its kind; this branch turns the omission into a compile
      // error.
      static_assert(kAlwaysFalse<T>, "a std::string field needs kText, kPath or kFsPath");
    } else if constexpr (std::is_same_v<T, bool>) {
      ok_ = sink_.put_u8(v ? 1 : 0);
    } else if constexpr (std::is_same_v<T, uint8_t>) {
      ok_ = sink_.put_u8(v);
    } else if constexpr (std::is_same_v<T, uint16_t> || std::is_same_v<T, uint32_t> ||
                         std::is_same_v<T, uint64_t>) {
      ok_ = sink_.put_varint(v);
    } else if constexpr (std::is_same_v<T, int64_t>) {
      // Zigzag maps small negative numbers to small varints: -1 becomes 1 and 1 becomes 2.
      ok_ = sink_.put_varint(zigzag64(v));
    } else if constexpr (std::is_same_v<T, int32_t>) {
      ok_ = sink_.put_varint(zigzag32(v));
    } else if constexpr (WireEnum<T>) {
      ok_ = sink_.put_varint(static_cast<uint64_t>(v));
    } else if constexpr (kIsArray<T>) {
      using E = typename T::value_type;
      if constexpr (std::is_same_v<E, uint8_t>) {
        // A fixed byte array is written raw, with no length, since its type fixes the length.
        ok_ = sink_.put_bytes(v);
      } else {
        for (const auto& e : v) write(e, wire_kind::Auto{});
      }
    } else if constexpr (kIsOptional<T>) {
      // An optional is a marker byte 0 when empty, or 1 followed by the value in the inner kind.
      if (!v) {
        ok_ = sink_.put_u8(0);
      } else {
        ok_ = sink_.put_u8(1);
        write(*v, inner_t<K>{});
      }
    } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
      ok_ = sink_.put_varint(v.size()) && sink_.put_bytes(v);
    } else if constexpr (kIsVector<T>) {
      // A vector of three uint32_t values is the varint 3 followed by three varints.
      ok_ = sink_.put_varint(v.size());
      for (const auto& e : v) write(e, inner_t<K>{});
    } else if constexpr (std::is_same_v<T, PayloadWindow>) {
      auto b = v.bytes();
      ok_ = sink_.put_varint(b.size()) && sink_.put_bytes(b);
    } else if constexpr (kIsVariant<T>) {
      // Alternatives are written through describe, so each must be a described type; the index
      // comes first.
      ok_ = sink_.put_varint(v.index());
      std::visit([&](const auto& alt) { describe(alt); }, v);
    } else if constexpr (kIsExpected<T>) {
      // Index 0 is followed by the value and index 1 by the error, each in the kind ResultKinds
      // gives.
      if (v.has_value()) {
        ok_ = sink_.put_varint(0);
        write(*v, typename ResultKinds<K>::value{});
      } else {
        ok_ = sink_.put_varint(1);
        write(v.error(), typename ResultKinds<K>::error{});
      }
    } else if constexpr (kIsBox<T>) {
      // A box adds no bytes: its content is written in its place with the same kind.
      write(*v, kind);
    } else if constexpr (WireDescribed<T>) {
      describe(v);
    } else {
      static_assert(kAlwaysFalse<T>, "type has no wire form");
    }
  }

 private:
  template <class T>
  void describe(const T& v) {
    WireDescription<T>::describe(*this, v);
  }

  Sink& sink_;
  bool ok_ = true;
};

// ---------------------------------------------------------------------------

class WireReadVisitor {
 public:
  WireReadVisitor(WireReader& reader, DecodeReservation& reservation,
                  std::shared_ptr<FrameBuffer> backing = nullptr)
      : r_(reader), res_(reservation), backing_(std::move(backing)) {}

  bool ok() const { return !error_; }
  // Only meaningful when ok() is false; it dereferences the optional.
  WireCodecError error() const { return *error_; }

  template <class T, class K = wire_kind::Auto>
  void field(std::string_view, T& value, K kind = {}) {
    // Charged before decoding: a uint64_t field costs 64 units and a bool 8.
    if (!charge(8 * sizeof(T))) return;
    read(value, kind);
  }
  template <class T, class K = wire_kind::Auto>
  void secret(std::string_view name, T& value, K kind = {}) {
    field(name, value, kind);
  }
  // Unlike field, nothing is charged here; array and vector elements are charged by their loops.
  template <class T, class K = wire_kind::Auto>
  void value(T& value, K kind = {}) {
    read(value, kind);
  }
  template <class T>
  void local(std::string_view, T&) {}

  template <class T, class K>
  void read(T& v, K kind) {
    if (error_) return;
    if constexpr (kIsStringKind<K>) {
      static_assert(std::is_same_v<T, std::string>);
      // The text is charged only after its bytes are present and valid UTF-8, one unit per byte.
      auto n = r_.take_varint_u64();
      if (!n) return fail(n.error());
      if constexpr (std::is_same_v<K, wire_kind::Text>) {
        auto bytes = r_.take_bytes(*n);
        if (!bytes) return fail(bytes.error());
        std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        if (!is_valid_utf8(text)) return fail(WireCodecError::kBadUtf8);
        if (!charge(bytes->size())) return;
        v.assign(text);
      } else {
        // Raw bytes are taken one by one as a sequence of bytes: eight units
        // for each byte present and eight for the end.
        const uint64_t present = std::min<uint64_t>(*n, r_.remaining());
        // The claimed length is clamped to the bytes left, so a claim of 1,000,000 with 10 bytes
        // left charges 88 units before take_bytes fails.
        if (!charge(8 * (present + 1))) return;
        auto bytes = r_.take_bytes(*n);
        if (!bytes) return fail(bytes.error());
        v.assign(reinterpret_cast<const char*>(bytes->data()), bytes->size());
      }
    } else if constexpr (std::is_same_v<T, bool>) {
      assign(v, r_.take_bool());
    } else if constexpr (std::is_same_v<T, uint8_t>) {
      assign(v, r_.take_u8());
    } else if constexpr (std::is_same_v<T, uint16_t>) {
      assign(v, r_.take_varint_u16());
    } else if constexpr (std::is_same_v<T, uint32_t>) {
      assign(v, r_.take_varint_u32());
    } else if constexpr (std::is_same_v<T, uint64_t>) {
      assign(v, r_.take_varint_u64());
    } else if constexpr (std::is_same_v<T, int64_t>) {
      assign(v, r_.take_zigzag_i64());
    } else if constexpr (std::is_same_v<T, int32_t>) {
      assign(v, r_.take_zigzag_i32());
    } else if constexpr (WireEnum<T>) {
      // The count bounds the index, so an enum never receives a value outside its described range.
      auto i = r_.take_variant_index(wire_variant_count(T{}));
      if (!i) return fail(i.error());
      v = static_cast<T>(*i);
    } else if constexpr (kIsArray<T>) {
      using E = typename T::value_type;
      if constexpr (std::is_same_v<E, uint8_t>) {
        // One slot per byte, no charge for the end: the length is fixed.
        const uint64_t present = std::min<uint64_t>(v.size(), r_.remaining() + 1);
        if (!charge(8 * present)) return;
        auto bytes = r_.take_bytes(v.size());
        if (!bytes) return fail(bytes.error());
        std::memcpy(v.data(), bytes->data(), v.size());
      } else {
        for (auto& e : v) {
          // Each element is charged before it is read, and the loop stops at the first error.
          if (!charge(8 * sizeof(E))) return;
          read(e, wire_kind::Auto{});
          if (error_) return;
        }
      }
    } else if constexpr (kIsOptional<T>) {
      auto present = r_.take_option_marker();
      if (!present) return fail(present.error());
      if (!*present) {
        v.reset();
        return;
      }
      // The value is default-constructed in place and then filled by the inner read.
      v.emplace();
      read(*v, inner_t<K>{});
    } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
      auto n = r_.take_varint_u64();
      if (!n) return fail(n.error());
      auto bytes = r_.take_bytes(*n);
      if (!bytes) return fail(bytes.error());
      // Charged after take_bytes succeeds, so a short payload fails as a decode error without
      // using budget.
      if (!charge(bytes->size())) return;
      v.assign(bytes->begin(), bytes->end());
    } else if constexpr (kIsVector<T>) {
      using E = typename T::value_type;
      auto n = r_.take_varint_u64();
      if (!n) return fail(n.error());
      // Old contents are discarded; elements are appended one at a time with no reserve, so a huge
      // claimed count exhausts the budget or the bytes before it can allocate much.
      v.clear();
      for (uint64_t i = 0; i < *n; ++i) {
        if (!charge(8 * sizeof(E))) return;
        read(v.emplace_back(), inner_t<K>{});
        if (error_) return;
      }
      // The end costs one more element: three uint32_t values charge 4 times 32, 128 units. A
      // failure here is recorded in error_.
      charge(8 * sizeof(E));
    } else if constexpr (std::is_same_v<T, PayloadWindow>) {
      auto n = r_.take_varint_u64();
      if (!n) return fail(n.error());
      // The window gets reader positions, so backing_ must be indexed the same way as the reader's
      // payload.
      const size_t begin = r_.position();
      auto bytes = r_.take_bytes(*n);
      if (!bytes) return fail(bytes.error());
      if (!charge(bytes->size())) return;
      if (backing_) {
        v = PayloadWindow(backing_, begin, begin + bytes->size());
      } else {
        v = PayloadWindow(std::vector<uint8_t>(bytes->begin(), bytes->end()));
      }
    } else if constexpr (kIsVariant<T>) {
      auto i = r_.take_variant_index(std::variant_size_v<T>);
      if (!i) return fail(i.error());
      // The index was already bounded by the alternative count, so exactly one alternative is
      // emplaced.
      emplace_alternative(v, *i, std::make_index_sequence<std::variant_size_v<T>>{});
    } else if constexpr (kIsExpected<T>) {
      auto i = r_.take_variant_index(2);
      if (!i) return fail(i.error());
      if (*i == 0) {
        v.emplace();
        read(*v, typename ResultKinds<K>::value{});
      } else {
        // The error is default-constructed and then decoded in place.
        v = std::unexpected(typename T::error_type{});
        read(v.error(), typename ResultKinds<K>::error{});
      }
    } else if constexpr (kIsBox<T>) {
      read(*v, kind);
    } else if constexpr (WireDescribed<T>) {
      WireDescription<T>::describe(*this, v);
      // The acceptance check runs only after a clean decode and may normalise the value; a refusal
      // becomes kInvalidValue.
      if (!error_ && !wire_accept(v)) fail(WireCodecError::kInvalidValue);
    } else {
      static_assert(kAlwaysFalse<T>, "type has no wire form");
    }
  }

 private:
  bool charge(uint64_t units) {
    if (error_) return false;
    if (!res_.charge(units)) {
      // A budget failure is recorded as kInvalidValue; wire_read_into tells the two apart through
      // reservation.exhausted().
      fail(WireCodecError::kInvalidValue);
      return false;
    }
    return true;
  }
  void fail(WireCodecError e) {
    // Only the first error is kept; later failures do not overwrite it.
    if (!error_) error_ = e;
  }
  template <class T, class R>
  void assign(T& v, R&& r) {
    if (!r) return fail(r.error());
    v = *r;
  }
  template <class V, size_t... I>
  void emplace_alternative(V& v, uint32_t index, std::index_sequence<I...>) {
    (void)((index == I ? (read_alternative(v.template emplace<I>()), true) : false) || ...);
  }
  template <class A>
  void read_alternative(A& alt) {
    WireDescription<A>::describe(*this, alt);
  }

  WireReader& r_;
  DecodeReservation& res_;
  std::shared_ptr<FrameBuffer> backing_;
  std::optional<WireCodecError> error_;
};

// ---------------------------------------------------------------------------
// Entry points used by the explicit instantiations.

template <class T>
uint64_t wire_size_of(const T& value) {
  SizeSink sink;
  WireWriteVisitor<SizeSink> v(sink);
  // The same walk as the encoders, so the size cannot differ from the bytes they produce.
  v.write(value, wire_kind::Auto{});
  return sink.total;
}

template <class T>
void wire_append_to(const T& value, std::vector<uint8_t>& out) {
  // Appends after whatever `out` already holds.
  VecSink sink{out};
  WireWriteVisitor<VecSink> v(sink);
  v.write(value, wire_kind::Auto{});
}

template <class T>
Status wire_write_bounded(const T& value, BoundedWireWriter& writer) {
  BoundedSink sink{writer};
  WireWriteVisitor<BoundedSink> v(sink);
  v.write(value, wire_kind::Auto{});
  // The visitor only knows that a put failed; the reason is taken from the writer.
  if (!v.ok()) return fail(writer.take_error());
  return {};
}

// Decodes one T from `reader`, charging `reservation`. On failure the
// decode error, or the budget error when the reservation ran out.
template <class T>
Status wire_read_into(T& value, WireReader& reader, DecodeReservation& reservation,
                      std::shared_ptr<FrameBuffer> backing = nullptr) {
  WireReadVisitor v(reader, reservation, std::move(backing));
  v.read(value, wire_kind::Auto{});
  if (v.ok()) return {};
  // Checked first, so running out of budget is reported as the collection budget error, not as
  // kInvalidValue.
  if (reservation.exhausted()) return fail(collection_budget_exhausted_error());
  return fail(wire_codec_error(v.error()));
}

// Decodes one message, keeping bulk data windows into `backing` when one is
// given.
template <class Message>
Result<DecodedMessage<Message>> decode_message(std::span<const uint8_t> payload,
                                               DecodeBudget& budget,
                                               std::shared_ptr<FrameBuffer> backing) {
  // The message's own size is reserved before any field is read.
  VEZ_TRY(DecodeReservation reservation, DecodeReservation::open(budget, sizeof(Message)));
  // The reservation moves into the result, so the budget stays charged for as long as the decoded
  // message is held.
  DecodedMessage<Message> out(Message{}, std::move(reservation));
  WireReader reader(payload);
  VEZ_TRY(wire_read_into(out.message, reader, out.reservation, std::move(backing)));
  return out;
}

}  // namespace vez::wire_detail

namespace vez {

template <class Message>
DecodedMessage<Message>::DecodedMessage() = default;
template <class Message>
DecodedMessage<Message>::DecodedMessage(Message message, DecodeReservation reservation)
    : message(std::move(message)), reservation(std::move(reservation)) {}
template <class Message>
DecodedMessage<Message>::DecodedMessage(DecodedMessage&& other) noexcept = default;
template <class Message>
DecodedMessage<Message>& DecodedMessage<Message>::operator=(DecodedMessage&& other) noexcept =
    default;
template <class Message>
DecodedMessage<Message>::~DecodedMessage() = default;
template <class Message>
Message DecodedMessage<Message>::take() && {
  // The budget is returned before the message is moved out, so the caller's copy is no longer
  // charged.
  reservation.release();
  return std::move(message);
}

// Defines the encoders and the name lookup of one message set (`Message`
// is WireRequest or WireResponse, `kind` request or response). Its decoder
// entry points and DecodedMessage are instantiated in another translation
// unit (request_codec.cpp, response_codec.cpp), so that two cores share the
// set's instantiations.
#define VEZ_DEFINE_MESSAGE_ENCODERS(Message, kind)                                           \
  uint64_t kind##_wire_size(const Message& m) { return wire_detail::wire_size_of(m); }       \
  void encode_##kind##_to_vec(const Message& m, std::vector<uint8_t>& out) {                 \
    wire_detail::wire_append_to(m, out);                                                     \
  }                                                                                          \
  Status encode_##kind##_wire(const Message& m, BoundedWireWriter& writer) {                 \
    return wire_detail::wire_write_bounded(m, writer);                                       \
  }                                                                                          \
  std::string_view kind##_name(const Message& m) {                                           \
    return std::visit(                                                                       \
        [](const auto& v) { return WireDescription<std::decay_t<decltype(v)>>::kName; }, m); \
  }

}  // namespace vez
