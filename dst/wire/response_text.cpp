// Writes text forms by walking the same descriptions that the codecs walk,
// so a response's text names exactly the variants and fields it carries.
// A string field's kind decides its form: text quoted with escapes, raw
// path bytes as a list of byte values, a file-system path quoted with its
// invalid bytes as \xHH.
#include "wire/response_text.h"

#include <type_traits>

#include "wire/wire_traits.h"

namespace vez {
namespace {

std::string_view text_name(EntryKind v) {
  // Indexed by the enumerator's underlying value, so the names must stay in the enumeration's
  // declared order.
  static constexpr std::string_view kNames[] = {"Dir",    "File",    "Symlink",  "Fifo",
                                                "Socket", "CharDev", "BlockDev", "Other"};
  return kNames[static_cast<size_t>(v)];
}
std::string_view text_name(DirectoryRelation v) {
  static constexpr std::string_view kNames[] = {"Separate", "Same", "Descendant", "Ancestor",
                                                "SourceUnsearchable"};
  return kNames[static_cast<size_t>(v)];
}
std::string_view text_name(SmallCopyDisposition v) {
  static constexpr std::string_view kNames[] = {"Copied", "QuickChecked", "ContentMatched"};
  return kNames[static_cast<size_t>(v)];
}
std::string_view text_name(NativeRemoveDisposition v) {
  static constexpr std::string_view kNames[] = {"Resolved", "Missing",       "WouldRemove",
                                                "Removed",  "AlreadyAbsent", "Failed"};
  return kNames[static_cast<size_t>(v)];
}
std::string_view text_name(NativeRemoveFailureClass v) {
  // Any value other than kIo prints as Conflict.
  return v == NativeRemoveFailureClass::kIo ? "Io" : "Conflict";
}
std::string_view text_name(ErrorClass v) { return error_class_debug_name(v); }

// Records that declare kWireTuple print as a parenthesised list of values, without field names or
// a record header.
template <class T>
constexpr bool kIsTuple = requires {
  T::kWireTuple;
};

template <class T>
struct IsByteArray : std::false_type {};
template <size_t N>
struct IsByteArray<std::array<uint8_t, N>> : std::true_type {};

// Holds per-record state: the record name, whether the next field is the first, tuple form,
// whether a secret was met, and whether an unnamed payload opened a parenthesis. describe saves
// and restores this state around each nested record.
class TextVisitor {
 public:
  explicit TextVisitor(DebugText& t) : t_(t) {}

  template <class T, class K = wire_kind::Auto>
  void field(std::string_view name, const T& v, K kind = {}) {
    // In tuple form the first field opens the parenthesis and each later one is preceded by a
    // comma; describe writes the closing one.
    if (tuple_) {
      t_.raw(first_ ? "(" : ", ");
    } else {
      t_.field(name);
    }
    first_ = false;
    // The root field of a RegisteredPath prints as RegisteredRootId(n); s_root gives 0 when that
    // field is not an integer.
    if (record_ == "RegisteredPath" && name == "root") {
      t_.raw("RegisteredRootId(").unsigned_integer(static_cast<uint64_t>(s_root(v))).raw(")");
      return;
    }
    write(v, kind);
  }
  template <class T, class K = wire_kind::Auto>
  void secret(std::string_view, const T&, K = {}) {
    // The value is never written; the flag reaches end_record when the record closes.
    hidden_ = true;
  }
  template <class T, class K = wire_kind::Auto>
  void value(const T& v, K kind = {}) {
    // The parenthesis opened here is closed by describe just before end_record.
    t_.raw("(");
    write(v, kind);
    payload_ = true;
  }
  template <class T>
  void local(std::string_view name, const T& v) {
    // In-memory fields are shown like named fields even though they never travel.
    field(name, v);
  }

  // The form is chosen at compile time, and an explicit string kind is checked before the C++
  // type. A std::string described with Auto matches no branch and stops the build at the
  // static_assert.
  template <class T, class K>
  void write(const T& v, K kind) {
    using namespace wire_traits;
    if constexpr (std::is_same_v<K, wire_kind::Text>) {
      t_.text(v);
    } else if constexpr (std::is_same_v<K, wire_kind::Path>) {
      t_.bytes(std::string_view(v));
    } else if constexpr (std::is_same_v<K, wire_kind::FsPath>) {
      t_.path(v);
    } else if constexpr (std::is_same_v<T, bool>) {
      t_.boolean(v);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      t_.signed_integer(v);
    } else if constexpr (std::is_integral_v<T>) {
      t_.unsigned_integer(v);
    } else if constexpr (WireEnum<T>) {
      t_.raw(text_name(v));
    } else if constexpr (std::is_same_v<T, DescriptorTicket>) {
      write_debug_text(t_, v);
    } else if constexpr (IsByteArray<T>::value) {
      t_.bytes(std::span<const unsigned char>(v));
    } else if constexpr (kIsArray<T>) {
      // Other arrays pass Auto to their elements because no kind names an array's element form.
      list(v, wire_kind::Auto{});
    } else if constexpr (kIsOptional<T>) {
      if (!v) {
        t_.raw("None");
      } else {
        t_.raw("Some(");
        // inner_t unwraps opt(K) to K, so opt(kText) writes the contained string as text; any
        // other kind gives Auto.
        write(*v, inner_t<K>{});
        t_.raw(")");
      }
    } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
      t_.bytes(std::span<const unsigned char>(v));
    } else if constexpr (kIsVector<T>) {
      list(v, inner_t<K>{});
    } else if constexpr (std::is_same_v<T, PayloadWindow>) {
      t_.bytes(v.bytes());
    } else if constexpr (kIsVariant<T>) {
      // A variant prints as the record of the alternative it holds.
      std::visit([&](const auto& alt) { describe(alt); }, v);
    } else if constexpr (kIsExpected<T>) {
      if (v.has_value()) {
        t_.raw("Ok(");
        write(*v, typename ResultKinds<K>::value{});
      } else {
        t_.raw("Err(");
        write(v.error(), typename ResultKinds<K>::error{});
      }
      t_.raw(")");
    } else if constexpr (kIsBox<T>) {
      // A Box is transparent: its value prints with the same kind.
      write(*v, kind);
    } else if constexpr (WireDescribed<T>) {
      describe(v);
    } else {
      static_assert(!sizeof(T), "type has no text form");
    }
  }

  template <class T>
  void describe(const T& v) {
    // Without this save and restore, a nested record would leave its own first_ and flags behind,
    // and the parent's next field would use the wrong separator.
    const std::string_view saved_record = record_;
    const bool saved_first = first_, saved_tuple = tuple_, saved_hidden = hidden_,
               saved_payload = payload_;
    record_ = WireDescription<T>::kName;
    first_ = true;
    tuple_ = kIsTuple<T>;
    hidden_ = false;
    payload_ = false;
    // Tuple records write no header; their opening parenthesis comes from the first field.
    if (!tuple_) t_.begin_record(record_);
    WireDescription<T>::describe(*this, v);
    if (tuple_) {
      t_.raw(")");
    } else if (payload_) {
      t_.raw(")");
      t_.end_record();
    } else {
      t_.end_record(hidden_);
    }
    record_ = saved_record;
    first_ = saved_first;
    tuple_ = saved_tuple;
    hidden_ = saved_hidden;
    payload_ = saved_payload;
  }

 private:
  template <class T>
  static uint64_t s_root(const T& v) {
    if constexpr (std::is_integral_v<T>) {
      return v;
    } else {
      return 0;
    }
  }

  template <class C, class K>
  void list(const C& items, K kind) {
    t_.begin_list();
    bool first = true;
    for (const auto& e : items) {
      t_.next_element(first);
      first = false;
      write(e, kind);
    }
    t_.end_list();
  }

  DebugText& t_;
  std::string_view record_;
  bool first_ = true;
  bool tuple_ = false;
  bool hidden_ = false;
  bool payload_ = false;
};

template <class T>
std::string text_of(const T& v) {
  std::string out;
  DebugText t(out);
  // Starts with Auto so the top-level value's form follows from its type alone.
  TextVisitor(t).write(v, wire_kind::Auto{});
  return out;
}

}  // namespace

// Writes into the caller's DebugText so that a response can sit inside a larger message.
void write_response_text(DebugText& t, const WireResponse& response) {
  TextVisitor(t).write(response, wire_kind::Auto{});
}

std::string response_text(const WireResponse& response) { return text_of(response); }
std::string record_text(const Entry& v) { return text_of(v); }
std::string record_text(const WireError& v) { return text_of(v); }
std::string record_text(const TcpSocketStats& v) { return text_of(v); }

}  // namespace vez
