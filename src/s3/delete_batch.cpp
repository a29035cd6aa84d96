// A removal must never report a key as removed unless the service said so
// for that exact key and version. The DeleteObjects answer is therefore
// read as two tables (errors and deletions, keyed by key and version) and
// every requested entry is looked up in them; what is in neither table is
// a failure, and a deletion reported without the requested version counts
// only in the narrow cases where S3 itself answers that way (the "null"
// version of objects written while versioning was off).
#include "s3/delete_batch.h"

#include <map>
#include <utility>

#include <pugixml.hpp>

#include "base/text.h"
#include "s3/object_requests.h"
#include "s3/credential_redaction.h"
#include "s3/s3_client.h"
#include "s3/s3_errors.h"
#include "s3/wire_text.h"

namespace vez {
namespace {

using TableKey = std::pair<std::string, std::optional<std::string>>;

// One Deleted element of the answer. has_version records whether the element carried a VersionId
// at all, and delete_marker and marker_version (from DeleteMarker and DeleteMarkerVersionId) are
// used to check a version-less answer to a versioned request.
struct DeletedItem {
  bool has_version = false;
  bool delete_marker = false;
  std::optional<std::string> marker_version;
};

// Code and message of one Error element, each possibly absent; the failure text falls back to "S3
// deletion error" and an empty message.
struct ErrorItem {
  std::optional<std::string> code;
  std::optional<std::string> message;
};

// Used when the answer cannot prove removal: class "transport" with retryable "unknown", so the
// entry reads neither as removed nor as a definite refusal; attempts keeps its default of 1.
S3DeleteOutcome transport_failure(std::string text) {
  S3DeleteOutcome o;
  o.failure = std::move(text);
  o.failure_class = "transport";
  o.retryable = "unknown";
  return o;
}

// Renders a requested version for the omitted-entry text: "None" when there is no version, else
// "Some(" plus the quoted ID plus ")".
std::string version_debug(const std::optional<std::string>& version) {
  return version ? "Some(" + debug_quote(*version) + ")" : "None";
}

// The outcome of a failed request, shared by every entry of its batch.
S3DeleteOutcome request_failure(S3Failure failure) {
  // Only service and unreadable failures pass their HTTP status on; for any other group
  // classification sees no status and ends at "transport"/"unknown" unless a code decides.
  std::optional<uint16_t> status;
  if (failure.group == S3FailureGroup::kService || failure.group == S3FailureGroup::kUnreadable) {
    status = failure.status;
  }
  // An S3 error code is trusted only from a service failure.
  std::optional<std::string> code =
      failure.group == S3FailureGroup::kService ? failure.code : std::nullopt;
  // Code and status are copied out first because the failure is moved into its error text here.
  S3Failure error = s3_request_error_from_sdk("S3 removal", std::move(failure));
  return classify_s3_deletion_failure(error.error.to_string(), code, status);
}

}  // namespace

// Clearing class and retryable leaves just attempts 1 and no failure text, so every removed
// outcome compares equal to every other.
S3DeleteOutcome s3_delete_removed() {
  S3DeleteOutcome o;
  o.failure_class.clear();
  o.retryable.clear();
  return o;
}

S3DeleteOutcome classify_s3_deletion_failure(std::string failure, std::optional<std::string_view> code,
                                             std::optional<uint16_t> status) {
  S3DeleteOutcome o;
  o.failure = std::move(failure);
  o.attempts = 1;
  // Sets class, retryable and os_kind together, so each branch returns a complete outcome.
  auto set = [&](const char* cls, const char* retry, std::optional<std::string> kind) {
    o.failure_class = cls;
    o.retryable = retry;
    o.os_kind = std::move(kind);
  };
  // A known code wins over the status: code "AccessDenied" with status 503 gives
  // "io"/"no"/permission_denied, not a retryable transport failure. An unknown code falls through
  // to the status.
  if (code) {
    if (*code == "SlowDown" || *code == "Throttling" || *code == "ThrottlingException" ||
        *code == "RequestTimeout") {
      set("transport", "yes", std::nullopt);
      return o;
    }
    if (*code == "AccessDenied" || *code == "InvalidAccessKeyId" || *code == "SignatureDoesNotMatch") {
      set("io", "no", "permission_denied");
      return o;
    }
    if (*code == "NoSuchBucket") {
      set("io", "no", "not_found");
      return o;
    }
    if (*code == "InvalidRequest" || *code == "InvalidArgument" || *code == "InvalidBucketName") {
      set("usage", "no", "invalid_input");
      return o;
    }
  }
  // A status outside these cases, such as 404 with no known code, reaches default and ends as
  // "transport"/"unknown".
  if (status) {
    switch (*status) {
      case 500:
      case 502:
      case 503:
      case 504:
      case 429:
        set("transport", "yes", std::nullopt);
        return o;
      case 403:
        set("io", "no", "permission_denied");
        return o;
      default:
        break;
    }
  }
  set("transport", "unknown", std::nullopt);
  return o;
}

// Keys and versions are XML-escaped in entry order; an entry without a version gets no VersionId
// element.
std::string s3_delete_objects_body(std::span<const S3DeleteEntry> entries) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<Delete xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  for (const S3DeleteEntry& e : entries) {
    out += "<Object><Key>";
    append_xml_text(out, e.key);
    out += "</Key>";
    if (e.version_id) {
      out += "<VersionId>";
      append_xml_text(out, *e.version_id);
      out += "</VersionId>";
    }
    out += "</Object>";
  }
  // With Quiet false the answer lists every deleted key; the reader depends on that, since any
  // entry it cannot find counts as failed.
  out += "<Quiet>false</Quiet></Delete>";
  return out;
}

std::optional<std::vector<S3DeleteOutcome>> read_s3_delete_objects_answer(
    std::string_view body, std::span<const S3DeleteEntry> entries) {
  pugi::xml_document doc;
  // Keys are taken byte for byte: no end-of-line folding, whitespace-only
  // keys kept.
  unsigned flags = (pugi::parse_default | pugi::parse_ws_pcdata) & ~pugi::parse_eol;
  // A body that does not parse gives nothing, and the caller fails the whole batch as unreadable.
  if (!doc.load_buffer(body.data(), body.size(), flags)) return std::nullopt;
  pugi::xml_node result = doc.child("DeleteResult");
  if (!result) return std::nullopt;

  // Both tables are keyed by key and VersionId, with a missing VersionId as nullopt, so a
  // version-less item matches only a version-less lookup. insert_or_assign lets a later item with
  // the same key and version replace an earlier one.
  std::map<TableKey, ErrorItem> errors;
  std::map<TableKey, DeletedItem> deleted;
  for (pugi::xml_node item : result.children("Error")) {
    auto key = xml_child_text(item, "Key");
    // An item without a Key cannot be matched to any entry and is dropped.
    if (!key) continue;
    errors.insert_or_assign(
        TableKey{*key, xml_child_text(item, "VersionId")},
        ErrorItem{xml_child_text(item, "Code"), xml_child_text(item, "Message")});
  }
  for (pugi::xml_node item : result.children("Deleted")) {
    auto key = xml_child_text(item, "Key");
    if (!key) continue;
    auto version = xml_child_text(item, "VersionId");
    DeletedItem d;
    d.has_version = version.has_value();
    // Only the exact text "true" marks a delete marker.
    d.delete_marker = std::string_view(item.child_value("DeleteMarker")) == "true";
    d.marker_version = xml_child_text(item, "DeleteMarkerVersionId");
    deleted.insert_or_assign(TableKey{*key, std::move(version)}, std::move(d));
  }

  std::vector<S3DeleteOutcome> out;
  out.reserve(entries.size());
  for (const S3DeleteEntry& e : entries) {
    TableKey lookup{e.key, e.version_id};
    // For version "null" that neither table names under "null", the lookup drops the version. For
    // example, entry ("a", "null") with a Deleted item for key "a" and no VersionId is found under
    // ("a", none) and counts as removed.
    if (e.version_id == "null" && !errors.contains(lookup) && !deleted.contains(lookup)) {
      lookup.second.reset();
    }
    // Errors are looked up first, so an entry named in both tables fails.
    if (auto it = errors.find(lookup); it != errors.end()) {
      // The text is "code: message" with presigned credentials redacted; classification gets the
      // code but no status.
      std::string text = redact_presigned_credentials(it->second.code.value_or("S3 deletion error") + ": " +
                                                      it->second.message.value_or(""));
      out.push_back(classify_s3_deletion_failure(std::move(text), it->second.code, std::nullopt));
      continue;
    }
    if (auto it = deleted.find(lookup); it != deleted.end()) {
      const DeletedItem& d = it->second;
      // A versioned entry can match a version-less item only through the "null" fallback. If that
      // item is a delete marker, its marker version must equal the request: "null" answered with
      // DeleteMarkerVersionId "x7" fails.
      if (e.version_id && !d.has_version && d.delete_marker && d.marker_version != e.version_id) {
        out.push_back(transport_failure(
            "S3 deletion returned a delete-marker outcome inconsistent with requested key " +
            debug_quote(e.key) + " version " + debug_quote(*e.version_id)));
      } else {
        out.push_back(s3_delete_removed());
      }
      continue;
    }
    // An entry in neither table is never assumed removed.
    out.push_back(transport_failure("S3 deletion response omitted key " + debug_quote(e.key) +
                                    " version " + version_debug(e.version_id)));
  }
  return out;
}

std::vector<S3DeleteOutcome> delete_s3_batch(const S3DeleteContext& context,
                                             std::span<const S3DeleteEntry> entries) {
  // An empty batch sends nothing and yields no outcomes.
  if (entries.empty()) return {};
  // The single-object path is taken only for exactly one entry; a larger batch goes through
  // DeleteObjects even in single-object mode.
  if (context.single_object && entries.size() == 1) {
    const S3DeleteEntry& e = entries.front();
    S3Call call;
    call.method = "DELETE";
    call.bucket = context.bucket;
    call.key = e.key;
    if (e.version_id) call.query.emplace_back("versionId", *e.version_id);
    auto answer = context.client->send(call);
    if (!answer) return {request_failure(std::move(answer.error()))};
    // An echoed x-amz-version-id must match the requested version; an answer without that header
    // still counts as removed.
    if (e.version_id) {
      auto acknowledged = answer->header("x-amz-version-id");
      if (acknowledged && *acknowledged != *e.version_id) {
        return {transport_failure("S3 deletion acknowledged a different version")};
      }
    }
    return {s3_delete_removed()};
  }

  S3Call call;
  call.method = "POST";
  call.bucket = context.bucket;
  // The "delete" query with an empty value selects DeleteObjects on the bucket.
  call.query.emplace_back("delete", "");
  call.body = s3_delete_objects_body(entries);
  call.headers.push_back({"content-type", "application/xml"});
  call.headers.push_back({"content-md5", part_checksum_base64(PartChecksumAlgorithm::kMd5, call.body)});
  auto answer = context.client->send(call);
  if (!answer) {
    // A failed request gives every entry the same outcome.
    return std::vector<S3DeleteOutcome>(entries.size(), request_failure(std::move(answer.error())));
  }
  auto outcomes = read_s3_delete_objects_answer(answer->body, entries);
  if (!outcomes) {
    // A 2xx body that is not a DeleteResult becomes an unreadable failure carrying the response
    // status, so a 200 classifies as "transport"/"unknown".
    S3Failure f = s3_plain_failure(Error("the answer is not a DeleteResult document"));
    f.error.context("response error");
    f.group = S3FailureGroup::kUnreadable;
    f.status = static_cast<uint16_t>(answer->status);
    return std::vector<S3DeleteOutcome>(entries.size(), request_failure(std::move(f)));
  }
  return std::move(*outcomes);
}

}  // namespace vez
