// A removal that purges versions must never act on a listing that skipped,
// repeated or strayed outside the keys it asked for, and a removal of
// current keys must never take a plain name for a tree. Planning therefore
// checks every listing page, refuses selectors whose meaning is ambiguous
// before anything is deleted, and keeps delete markers after every data
// entry so that execution can hold them back when a data version survives.
#include "s3/removal_plan.h"

#include <algorithm>
#include <map>
#include <pugixml.hpp>
#include <set>
#include <utility>

#include "base/text.h"
#include "report/results_stream.h"
#include "s3/listing.h"
#include "s3/object_requests.h"
#include "s3/s3_client.h"
#include "s3/s3_errors.h"
#include "s3/s3_keys.h"
#include "s3/wire_text.h"

namespace vez {
namespace {

// Tree and contents selectors take everything below their prefix; only a non-directory selector
// stands for one exact key.
bool recursive(S3RemovalSelectorKind kind) { return kind != S3RemovalSelectorKind::kNonDirectory; }

// Keeps only the error text of an S3 failure and drops its status, group and region, because
// planning reports a single error that ends the plan.
Error failure_error(S3Failure f) { return std::move(f.error); }

}  // namespace

Result<std::string> resolve_s3_removal_key(std::string_view base, const S3RemovalSelector& selector,
                                           bool version_given) {
  // The trailing slash is cut before the key conversion and put back only when a version is given
  // and the key is not empty. A versioned plain selector "dir/" can therefore select the key
  // "dir/" itself, while the same selector without a version is refused below. Contents selectors
  // return before the empty-key check, so only they may resolve to the bucket root.
  if (!is_valid_utf8(selector.path)) return fail("S3 keys require UTF-8");
  std::string_view text = selector.path;
  bool trailing_slash = text.ends_with('/');
  if (trailing_slash) text.remove_suffix(1);
  VEZ_TRY(std::string key, s3_key_from_relative_path(text));
  if (version_given && trailing_slash && !key.empty()) key += '/';
  std::string full = join_s3_key(base, key);
  if (selector.kind == S3RemovalSelectorKind::kContents) return full;
  if (full.empty()) {
    return fail("select bucket contents explicitly with --srcs-in .; S3 removal does not remove buckets");
  }
  if (selector.kind == S3RemovalSelectorKind::kNonDirectory && trailing_slash && !version_given) {
    return fail("S3 tree removal requires --src-dir or --srcs-in: " + debug_quote(selector.path));
  }
  return full;
}

Result<S3VersionPage> check_s3_version_page(std::string_view body, std::string_view prefix, bool exact_key) {
  pugi::xml_document doc;
  // Whitespace-only text is kept and line ends are not normalized, so a key made of spaces or
  // holding carriage returns is read exactly as it was sent.
  unsigned flags = (pugi::parse_default | pugi::parse_ws_pcdata) & ~pugi::parse_eol;
  pugi::xml_node result;
  if (doc.load_buffer(body.data(), body.size(), flags)) result = doc.child("ListVersionsResult");
  if (!result) return fail("response error: the version listing page is not a ListVersionsResult");
  S3VersionPage page;
  for (const char* kind : {"Version", "DeleteMarker"}) {
    bool marker = std::string_view(kind) == "DeleteMarker";
    for (pugi::xml_node item : result.children(kind)) {
      auto key = xml_child_text(item, "Key");
      if (!key) return fail("S3 version listing omitted key");
      // In exact-key mode the prefix is the key itself, so this check also admits longer keys such
      // as "a.txt" for "a". Those keys are only flagged below, not planned.
      if (!key->starts_with(prefix)) return fail("S3 version listing returned a key outside the requested prefix");
      auto version = xml_child_text(item, "VersionId");
      if (!version || version->empty()) return fail("S3 version listing omitted version ID");
      if (exact_key && *key != prefix) {
        page.other_key = true;
        continue;
      }
      page.entries.push_back({std::move(*key), std::move(*version), 0, marker});
    }
  }
  if (exact_key) {
    // The "/" delimiter rolls keys below "key/" into a common prefix such as "key/". Seeing one
    // means the exact key also names a tree.
    for (pugi::xml_node cp : result.children("CommonPrefixes")) {
      std::string_view p = cp.child_value("Prefix");
      if (p.starts_with(prefix) && p.size() > prefix.size()) page.deeper_prefix = true;
    }
  }
  // Only the literal "true" counts; a missing or different value ends the listing after this page.
  page.truncated = std::string_view(result.child_value("IsTruncated")) == "true";
  page.next_key_marker = xml_child_text(result, "NextKeyMarker");
  page.next_version_marker = xml_child_text(result, "NextVersionIdMarker");
  return page;
}

Result<std::vector<S3RemovalEntry>> list_s3_object_versions(const S3Client& client, const std::string& bucket,
                                                            const std::string& prefix, bool exact_key) {
  std::vector<S3RemovalEntry> out;
  std::optional<std::string> key_marker, version_marker;
  // Marker pairs already requested, used to stop a listing that would otherwise page forever.
  std::set<std::pair<std::optional<std::string>, std::optional<std::string>>> asked;
  for (;;) {
    S3Call call;
    call.method = "GET";
    call.bucket = bucket;
    call.query.emplace_back("versions", "");
    call.query.emplace_back("prefix", prefix);
    // The delimiter keeps objects below "key/" out of the entries, so an exact-key listing returns
    // the key's own versions plus at most a common prefix.
    if (exact_key) call.query.emplace_back("delimiter", "/");
    if (key_marker) call.query.emplace_back("key-marker", *key_marker);
    if (version_marker) call.query.emplace_back("version-id-marker", *version_marker);
    auto answer = client.send(call);
    if (!answer) return fail(failure_error(s3_request_error_from_sdk("list S3 versions", std::move(answer.error()))));
    VEZ_TRY(S3VersionPage page, check_s3_version_page(answer->body, prefix, exact_key));
    for (S3RemovalEntry& e : page.entries) out.push_back(std::move(e));
    if (!page.truncated) return out;
    // Without a key marker the next request would start the listing again from its beginning.
    if (!page.next_key_marker || page.next_key_marker->empty()) {
      return fail("truncated S3 version listing omitted key marker");
    }
    // Every other key returned here extends the requested key and sorts after it. Once one
    // appears, all versions of the key have been returned and the remaining pages are skipped.
    if (exact_key && (page.other_key || page.deeper_prefix)) return out;
    key_marker = page.next_key_marker;
    version_marker = page.next_version_marker;
    if (!asked.insert({key_marker, version_marker}).second) {
      return fail("S3 version listing repeated pagination markers");
    }
  }
}

Result<std::vector<S3RemovalEntry>> plan_s3_removal(const S3Client& client, const S3RemovalPlanInput& input,
                                                    S3RemovalSelectorCounts& counts, ResultsStream* results) {
  std::string base;
  {
    // --root wins over --cwd, and with neither the base is ".".
    std::string_view base_path = input.root ? *input.root : input.cwd ? *input.cwd : std::string_view(".");
    VEZ_TRY(base, s3_key_from_relative_path(base_path));
  }
  const bool versions = input.mode != S3RemovalMode::kCurrent;
  const bool one_version = input.mode == S3RemovalMode::kOneVersion;
  std::vector<S3RemovalEntry> plan;
  // (key, version) pairs already planned; current-mode entries carry no version, so a key appears
  // once.
  std::set<std::pair<std::string, std::optional<std::string>>> planned;

  for (size_t i = 0; i < input.selectors.size(); ++i) {
    const S3RemovalSelector& selector = input.selectors[i];
    VEZ_TRY(std::string key, resolve_s3_removal_key(base, selector, one_version));
    // An empty key (bucket contents) lists the whole bucket; otherwise the prefix is "key/", so
    // "logs" never matches "logs2".
    std::string prefix = key.empty() ? std::string() : key + "/";
    std::vector<S3RemovalEntry> candidates;
    bool resolved = false;

    if (!recursive(selector.kind)) {
      if (versions && !key.empty()) {
        VEZ_TRY(candidates, list_s3_object_versions(client, input.bucket, key, true));
      }
      bool exists = false;
      if (!versions) {
        S3Call head;
        head.method = "HEAD";
        head.bucket = input.bucket;
        head.key = key;
        auto answer = client.send(head);
        if (answer) {
          exists = true;
        } else if (answer.error().status != 404 || answer.error().group == S3FailureGroup::kNone) {
          return fail(failure_error(s3_request_error_from_sdk("resolve S3 removal key", std::move(answer.error()))));
        }
      } else {
        // In one-version mode the key exists only if the listing shows exactly the requested
        // version.
        exists = std::any_of(candidates.begin(), candidates.end(), [&](const S3RemovalEntry& e) {
          return e.key == key && (!one_version || e.version_id == input.version_id);
        });
      }
      // An absent key in all-versions mode is listed as a prefix, so that a plain selector naming
      // a tree is refused below. Those entries are cleared again when the key turns out not to be
      // a tree.
      if (!exists && input.mode == S3RemovalMode::kAllVersions) {
        VEZ_TRY(auto below, list_s3_object_versions(client, input.bucket, prefix, false));
        for (S3RemovalEntry& e : below) candidates.push_back(std::move(e));
      }
      // Example: selector "logs" with no object "logs" but an object "logs/a.txt" fails here
      // rather than counting as missing.
      if (!exists && !one_version) {
        bool names_prefix = false;
        if (versions) {
          names_prefix = std::any_of(candidates.begin(), candidates.end(),
                                     [&](const S3RemovalEntry& e) { return e.key.starts_with(prefix); });
        } else {
          auto has = s3_prefix_has_objects(client, input.bucket, prefix);
          if (!has) return fail(failure_error(std::move(has.error())));
          names_prefix = *has;
        }
        if (names_prefix) {
          return fail("S3 non-directory selector names a prefix: " + debug_quote(key) +
                      "; use --src-dir to remove a tree or --srcs-in to remove its contents");
        }
      }
      if (exists) {
        resolved = true;
        if (versions) {
          // Keeps only the selected key, and in one-version mode only the selected version, so the
          // key's other versions stay in place.
          std::erase_if(candidates, [&](const S3RemovalEntry& e) {
            return e.key != key || (one_version && e.version_id != input.version_id);
          });
        } else {
          // Current mode deletes by key alone, with no version ID.
          candidates = {S3RemovalEntry{key, std::nullopt, 0, false}};
        }
      } else {
        candidates.clear();
      }
    } else {
      if (versions) {
        VEZ_TRY(candidates, list_s3_object_versions(client, input.bucket, prefix, false));
      } else {
        std::set<std::string> ignored;
        auto listing = list_s3_prefix(client, input.bucket, prefix, nullptr, input.listing_concurrency, ignored);
        if (!listing) return fail(failure_error(std::move(listing.error())));
        for (S3ListedObject& o : listing->objects) {
          // The prefix listing is checked like the version listing: one stray key ends the
          // planning.
          if (!o.key.starts_with(prefix)) return fail("S3 listing returned a key outside the requested prefix");
          candidates.push_back({std::move(o.key), std::nullopt, 0, false});
        }
      }
      std::erase_if(candidates, [&](const S3RemovalEntry& e) { return !e.key.starts_with(prefix); });
      // The bucket-root contents selector counts as resolved even in an empty bucket. Any other
      // tree or contents selector is missing when nothing lies below its prefix.
      resolved = !candidates.empty() || key.empty();
      if (selector.kind == S3RemovalSelectorKind::kContents) {
        // --srcs-in leaves the "dir/" object itself in place, while --src-dir removes it with the
        // rest of the tree.
        std::erase_if(candidates, [&](const S3RemovalEntry& e) { return e.key == prefix; });
      }
    }

    (resolved ? counts.resolved : counts.missing) += 1;
    if (results) {
      ResultsSelection record;
      record.selector = i;
      record.path = selector.path;
      record.status = resolved ? "resolved" : "missing";
      // A versioned plain selector whose key ends in "/" is reported as a directory.
      if (resolved) record.kind = recursive(selector.kind) || key.ends_with('/') ? "dir" : "file";
      write_results_selection_result(results, record);
    }
    for (S3RemovalEntry& e : candidates) {
      // A later selector that selects the same (key, version) adds nothing, so each entry keeps
      // the index of the first selector.
      if (!planned.insert({e.key, e.version_id}).second) continue;
      e.selector = i;
      plan.push_back(std::move(e));
    }
  }
  // Data versions first, then delete markers, each in planning order.
  std::vector<S3RemovalEntry> ordered;
  ordered.reserve(plan.size());
  // Two stable passes, data entries and then markers. Example: planned [marker A, data B, marker
  // C] becomes [data B, marker A, marker C].
  for (bool markers : {false, true}) {
    for (S3RemovalEntry& e : plan) {
      if (e.delete_marker == markers) ordered.push_back(std::move(e));
    }
  }
  return ordered;
}

}  // namespace vez
