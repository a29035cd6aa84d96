/*
 * Sorts wire requests by tag into control-only and source-worker sets, finds their destination
 * guard fields, and totals the file data they move. Guard lookup runs one visitor over a request's
 * wire description. The visitor goes down through vectors of described records, variant
 * alternatives and nested records, and keeps a pointer to each optional guard it meets. The
 * mutable and const lookups share that visitor. Data volume looks at only four request
 * alternatives and leaves the rest at zero blocks and bytes.
 */
#include "wire/request_classes.h"

#include "wire/wire_traits.h"

namespace vez {

bool is_control_only_request(uint32_t tag) {
  switch (tag) {
    case 1: case 3: case 4: case 6: case 7: case 8: case 9: case 10:
    case 30: case 32: case 33: case 38: case 39: case 40: case 43:
      return true;
    default:
      return false;
  }
}

bool is_source_worker_request(uint32_t tag) {
  switch (tag) {
    case 2: case 5: case 21: case 22: case 23: case 27: case 29: case 31: case 34:
    case 35: case 37: case 41:
      return true;
    default:
      return false;
  }
}

namespace {

// Collects the guard fields of a request by walking its description.
// `Guard` is std::optional<ContainerGuard>, const or not.
template <class Guard>
class GuardFinder {
 public:
  // Filled in the order the descriptions visit their fields, so a later field's guard follows an
  // earlier one.
  std::vector<Guard*> found;

  template <class T, class K = wire_kind::Auto>
  void field(std::string_view, T& value, K = {}) {
    walk(value);
  }
  template <class T, class K = wire_kind::Auto>
  void secret(std::string_view, T& value, K = {}) {
    walk(value);
  }
  template <class T, class K = wire_kind::Auto>
  void value(T& value, K = {}) {
    walk(value);
  }
  // Local fields never travel, so they are not searched for guards.
  template <class T>
  void local(std::string_view, T&) {}

  // The guard test comes first, so an optional guard is recorded as a leaf and not entered; a type
  // that is neither a container nor a described record adds nothing.
  template <class T>
  void walk(T& v) {
    using U = std::remove_const_t<T>;
    if constexpr (std::is_same_v<U, std::optional<ContainerGuard>>) {
      found.push_back(&v);
    } else if constexpr (wire_traits::kIsVector<U>) {
      // Vectors of undescribed elements, such as byte or string vectors, cannot hold a guard and
      // are skipped.
      if constexpr (WireDescribed<typename U::value_type>) {
        for (auto& e : v) walk(e);
      }
    } else if constexpr (wire_traits::kIsVariant<U>) {
      std::visit([&](auto& alt) { walk(alt); }, v);
    } else if constexpr (WireDescribed<U>) {
      WireDescription<U>::describe(*this, v);
    }
  }
};

}  // namespace

std::vector<std::optional<ContainerGuard>*> guard_fields(WireRequest& request) {
  GuardFinder<std::optional<ContainerGuard>> finder;
  finder.walk(request);
  return finder.found;
}

bool carries_guard(const WireRequest& request) {
  // The const element type lets the same walker accept a const request and yield const pointers.
  GuardFinder<const std::optional<ContainerGuard>> finder;
  finder.walk(request);
  for (const auto* guard : finder.found) {
    if (guard->has_value()) return true;
  }
  return false;
}

DataVolume request_data_volume(const WireRequest& request) {
  DataVolume v;
  if (const auto* r = std::get_if<req::ReadBlock>(&request)) {
    v = {1, r->length};
  } else if (const auto* r = std::get_if<req::ReadSmallBlocks>(&request)) {
    // Example: two reads of lengths 4 and 10 give 2 blocks and 14 bytes.
    for (const auto& read : r->reads) v = {v.blocks + 1, v.bytes + read.len};
  } else if (const auto* r = std::get_if<req::WriteRange>(&request)) {
    v = {1, r->data.size()};
  } else if (const auto* r = std::get_if<req::WriteSmallFiles>(&request)) {
    for (const auto& file : r->files) v = {v.blocks + 1, v.bytes + file.data.size()};
  }
  return v;
}

}  // namespace vez
