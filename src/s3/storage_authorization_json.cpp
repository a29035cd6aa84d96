/*
 * Converts the storage authorization records to and from their JSON text. Encoding writes the
 * members by hand in a fixed order, using the put_* helpers. Decoding goes through json::read_text
 * and the constexpr specs below: requests and unsigned requests are read into file-local Wire*
 * structs first, and their members are then moved into the public types. Several wire names differ
 * from the C++ names ("delete", "query", "headers"), and the removal selector travels as a
 * three-case variant. TextMapCodec reads the string maps of acl, query and headers.
 */
#include "s3/storage_authorization_json.h"

#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/json_reader.h"
#include "base/json_text.h"

namespace vez {

namespace {

// --- writing ---------------------------------------------------------------
void put_optional_text(std::string& out, const std::optional<std::string>& text) {
  // An absent value is written as null, so the member is still present in the text.
  if (text) {
    append_json_string(out, *text);
  } else {
    out += "null";
  }
}

// std::map iterates in byte order of the names, so equal maps always encode to the same text, e.g.
// {"a":"1","b":"2"}; a comma goes before every entry but the first.
void put_text_map(std::string& out, const std::map<std::string, std::string>& fields) {
  out += '{';
  bool first = true;
  for (const auto& [name, value] : fields) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, name);
    out += ':';
    append_json_string(out, value);
  }
  out += '}';
}

// Each scope is written as an object with both members, and descendants is written even when
// false.
void put_scopes(std::string& out, const std::vector<StorageScope>& scopes) {
  out += '[';
  bool first = true;
  for (const StorageScope& scope : scopes) {
    if (!first) out += ',';
    first = false;
    out += "{\"key\":";
    append_json_string(out, scope.key);
    out += scope.descendants ? ",\"descendants\":true}" : ",\"descendants\":false}";
  }
  out += ']';
}

const char* bool_text(bool value) { return value ? "true" : "false"; }

// --- reading ---------------------------------------------------------------

// An object of text values; a repeated name is refused.
struct TextMapCodec {
  using value_type = std::map<std::string, std::string>;
  // Streaming form: it collects into a local map and assigns `out` only after the whole object has
  // been read and closed. A failed read therefore leaves `out` unchanged, and the loop ends when
  // next_key reports no further member.
  static bool read(json::Reader& r, value_type& out) {
    if (!r.begin_object("a map")) return false;
    value_type fields;
    bool ok = true;
    bool first = true;
    for (;;) {
      bool more = false;
      std::string name;
      if (!r.next_key(first, more, name)) {
        ok = false;
        break;
      }
      if (!more) break;
      std::string value;
      if (!r.read_colon() || !r.read_string(value, "a string")) {
        ok = false;
        break;
      }
      // emplace reports a repeated name, so {"a":"1","a":"2"} fails with "duplicate field `a`"
      // instead of keeping one of the values.
      if (!fields.emplace(name, std::move(value)).second) {
        r.fail_custom("duplicate field `" + name + "`");
        ok = false;
        break;
      }
    }
    if (!r.end_object() || !ok) return false;
    out = std::move(fields);
    return true;
  }
  // Parsed-value form: a non-object is refused with a description of what was found, and each
  // member value must read as a string.
  static bool read(const json::Value& value, value_type& out, json::ValueError& e) {
    if (value.kind != json::ValueKind::kObject) {
      return e.fail(json::invalid_type(json::describe_value(value), "a map"));
    }
    value_type fields;
    for (const json::ValueMember& m : value.object) {
      std::string text;
      if (!json::Codec<std::string>::read(m.value, text, e)) return false;
      fields.emplace(m.name, std::move(text));
    }
    out = std::move(fields);
    return true;
  }
};

// Empty tags for the unit cases; their positions in WireVersionSelector (0, 1, 2) are the indexes
// used in kVersionCases.
struct CurrentVersions {};
struct AllVersions {};
using WireVersionSelector = std::variant<CurrentVersions, std::string, AllVersions>;

// Mirrors StorageAuthorizationRequest, except that removal is held in the variant shape the wire
// uses.
struct WireAuthorizationRequest {
  std::string bucket;
  std::optional<std::string> endpoint;
  std::optional<std::string> region;
  std::optional<std::string> profile;
  std::vector<StorageScope> scopes;
  std::optional<StorageReadAccess> source;
  std::optional<WireVersionSelector> removal;
  std::map<std::string, std::string> acl;
  bool upload = false;
  bool delete_objects = false;
  bool create_only = false;
  uint64_t lifetime = 0;
};

struct WireUnsigned {
  std::optional<std::string> bucket;
  std::string method;
  std::string key;
  std::map<std::string, std::string> query;
  std::map<std::string, std::string> headers;
};

const json::VariantSpec& json_variant_spec(const WireVersionSelector*);
const json::RecordSpec& json_record_spec(const WireAuthorizationRequest*);
const json::RecordSpec& json_record_spec(const WireUnsigned*);

}  // namespace

// The readers find the record declarations by argument-dependent lookup,
// so those of this namespace's records are declared here, file-local.
static const json::RecordSpec& json_record_spec(const StorageScope*);
static const json::RecordSpec& json_record_spec(const StorageReadAccess*);
static const json::RecordSpec& json_record_spec(const StorageConfiguration*);

namespace {

constexpr json::Member kScopeMembers[] = {
    json::member<&StorageScope::key>("key"),
    json::member<&StorageScope::descendants>("descendants"),
};
constexpr json::RecordSpec kScope{"struct StorageScope", json::kClosed, kScopeMembers};

constexpr json::Member kReadAccessMembers[] = {
    json::member<&StorageReadAccess::bucket>("bucket"),
    json::member<&StorageReadAccess::scopes>("scopes"),
};
constexpr json::RecordSpec kReadAccess{"struct ReadAccess", json::kClosed, kReadAccessMembers};

constexpr json::Member kConfigurationMembers[] = {
    json::member<&StorageConfiguration::endpoint>("endpoint"),
    json::member<&StorageConfiguration::region>("region"),
    json::member<&StorageConfiguration::expires_at>("expires_at"),
    json::member<&StorageConfiguration::requested_lifetime>("requested_lifetime"),
};
constexpr json::RecordSpec kConfiguration{"struct Configuration", json::kClosed,
                                          kConfigurationMembers};

// "Current" and "AllVersions" are bare strings, while "Version" wraps the id as {"Version":"id"};
// these are the same three forms the encoder writes for removal.
constexpr json::VariantCase kVersionCases[] = {
    json::variant_case<WireVersionSelector, 0>("Current", json::VariantShape::kUnit),
    json::variant_case<WireVersionSelector, 1>("Version", json::VariantShape::kNewtype),
    json::variant_case<WireVersionSelector, 2>("AllVersions", json::VariantShape::kUnit),
};
constexpr json::VariantSpec kVersionSelector{kVersionCases};

// The wire name of delete_objects is "delete"; the acl map is read through TextMapCodec, so a
// repeated ACL header name is refused.
constexpr json::Member kRequestMembers[] = {
    json::member<&WireAuthorizationRequest::bucket>("bucket"),
    json::member<&WireAuthorizationRequest::endpoint>("endpoint", json::kOptional),
    json::member<&WireAuthorizationRequest::region>("region", json::kOptional),
    json::member<&WireAuthorizationRequest::profile>("profile", json::kOptional),
    json::member<&WireAuthorizationRequest::scopes>("scopes"),
    json::member<&WireAuthorizationRequest::source>("source", json::kOptional),
    json::member<&WireAuthorizationRequest::removal>("removal", json::kOptional),
    json::member<&WireAuthorizationRequest::acl, TextMapCodec>("acl"),
    json::member<&WireAuthorizationRequest::upload>("upload"),
    json::member<&WireAuthorizationRequest::delete_objects>("delete"),
    json::member<&WireAuthorizationRequest::create_only>("create_only"),
    json::member<&WireAuthorizationRequest::lifetime>("lifetime"),
};
constexpr json::RecordSpec kRequest{"struct StorageAuthorizationRequest", json::kClosed,
                                    kRequestMembers};

constexpr json::Member kUnsignedMembers[] = {
    json::member<&WireUnsigned::bucket>("bucket", json::kOptional),
    json::member<&WireUnsigned::method>("method"),
    json::member<&WireUnsigned::key>("key"),
    json::member<&WireUnsigned::query, TextMapCodec>("query"),
    json::member<&WireUnsigned::headers, TextMapCodec>("headers"),
};
constexpr json::RecordSpec kUnsigned{"struct Unsigned", json::kClosed, kUnsignedMembers};

}  // namespace

static const json::RecordSpec& json_record_spec(const StorageScope*) { return kScope; }
static const json::RecordSpec& json_record_spec(const StorageReadAccess*) { return kReadAccess; }
static const json::RecordSpec& json_record_spec(const StorageConfiguration*) {
  return kConfiguration;
}

namespace {
const json::VariantSpec& json_variant_spec(const WireVersionSelector*) { return kVersionSelector; }
const json::RecordSpec& json_record_spec(const WireAuthorizationRequest*) { return kRequest; }
const json::RecordSpec& json_record_spec(const WireUnsigned*) { return kUnsigned; }
}  // namespace

// The members are written in the same order as kRequestMembers. An empty request encodes as
// {"bucket":"","endpoint":null,"region":null,"profile":null,"scopes":[],"source":null,"removal":null,"acl":{},"upload":false,"delete":false,"create_only":false,"lifetime":0}.
std::string encode_storage_authorization_request(const StorageAuthorizationRequest& request) {
  std::string out = "{\"bucket\":";
  append_json_string(out, request.bucket);
  out += ",\"endpoint\":";
  put_optional_text(out, request.endpoint);
  out += ",\"region\":";
  put_optional_text(out, request.region);
  out += ",\"profile\":";
  put_optional_text(out, request.profile);
  out += ",\"scopes\":";
  put_scopes(out, request.scopes);
  out += ",\"source\":";
  if (request.source) {
    out += "{\"bucket\":";
    append_json_string(out, request.source->bucket);
    out += ",\"scopes\":";
    put_scopes(out, request.source->scopes);
    out += '}';
  } else {
    out += "null";
  }
  out += ",\"removal\":";
  // A removal has three forms: kCurrent as "Current", kAllVersions as "AllVersions", and kVersion
  // as an object carrying its id; no selector is written as null.
  if (!request.removal) {
    out += "null";
  } else if (request.removal->kind == StorageVersionSelector::Kind::kCurrent) {
    out += "\"Current\"";
  } else if (request.removal->kind == StorageVersionSelector::Kind::kAllVersions) {
    out += "\"AllVersions\"";
  } else {
    out += "{\"Version\":";
    append_json_string(out, request.removal->version_id);
    out += '}';
  }
  out += ",\"acl\":";
  put_text_map(out, request.acl);
  out += ",\"upload\":";
  out += bool_text(request.upload);
  out += ",\"delete\":";
  out += bool_text(request.delete_objects);
  out += ",\"create_only\":";
  out += bool_text(request.create_only);
  out += ",\"lifetime\":" + std::to_string(request.lifetime) + "}";
  return out;
}

// Any reader error is returned as is, and nothing is converted from a partly read text.
Result<StorageAuthorizationRequest> decode_storage_authorization_request(std::string_view text) {
  VEZ_TRY(WireAuthorizationRequest wire, json::read_text<WireAuthorizationRequest>(text));
  StorageAuthorizationRequest r;
  r.bucket = std::move(wire.bucket);
  r.endpoint = std::move(wire.endpoint);
  r.region = std::move(wire.region);
  r.profile = std::move(wire.profile);
  r.scopes = std::move(wire.scopes);
  r.source = std::move(wire.source);
  // The "Current" case matches neither branch and keeps the default kCurrent; only a "Version"
  // case carries an id into version_id.
  if (wire.removal) {
    StorageVersionSelector selector;
    if (std::holds_alternative<AllVersions>(*wire.removal)) {
      selector.kind = StorageVersionSelector::Kind::kAllVersions;
    } else if (auto* id = std::get_if<std::string>(&*wire.removal)) {
      selector.kind = StorageVersionSelector::Kind::kVersion;
      selector.version_id = std::move(*id);
    }
    r.removal = std::move(selector);
  }
  r.acl = std::move(wire.acl);
  r.upload = wire.upload;
  r.delete_objects = wire.delete_objects;
  r.create_only = wire.create_only;
  r.lifetime = wire.lifetime;
  return r;
}

std::string encode_storage_configuration(const StorageConfiguration& configuration) {
  std::string out = "{\"endpoint\":";
  append_json_string(out, configuration.endpoint);
  out += ",\"region\":";
  append_json_string(out, configuration.region);
  out += ",\"expires_at\":" + std::to_string(configuration.expires_at);
  out += ",\"requested_lifetime\":" + std::to_string(configuration.requested_lifetime) + "}";
  return out;
}

// StorageConfiguration has no wire-only shape, so it is read directly through its own record spec.
Result<StorageConfiguration> decode_storage_configuration(std::string_view text) {
  return json::read_text<StorageConfiguration>(text);
}

// The maps go out under the wire names "query" and "headers", and an absent bucket is written as
// null.
std::string encode_unsigned_storage_request(const StorageRequest& request) {
  std::string out = "{\"bucket\":";
  put_optional_text(out, request.bucket);
  out += ",\"method\":";
  append_json_string(out, request.method);
  out += ",\"key\":";
  append_json_string(out, request.key);
  out += ",\"query\":";
  put_text_map(out, request.query_fields);
  out += ",\"headers\":";
  put_text_map(out, request.header_fields);
  out += '}';
  return out;
}

Result<StorageRequest> decode_unsigned_storage_request(std::string_view text) {
  VEZ_TRY(WireUnsigned wire, json::read_text<WireUnsigned>(text));
  // The aggregate initializer follows StorageRequest's member order: bucket, method, key,
  // query_fields, header_fields.
  return StorageRequest{std::move(wire.bucket), std::move(wire.method), std::move(wire.key),
                        std::move(wire.query), std::move(wire.headers)};
}

}  // namespace vez
