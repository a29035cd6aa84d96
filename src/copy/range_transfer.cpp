// Why two transports: an ordinary copy asks for every piece (a read, then a
// write), which over a link with latency keeps the pipe full only when
// several pieces are in flight on each session; a read stream needs one
// request for the whole range and lets the source push blocks as fast as
// the destination takes them. Ordinary requests credit bytes when the
// destination acknowledges a write; a stream credits them when the write
// is sent (the stream's replies are folded by the session). Either way a
// range that is given back after a failed session takes back what it
// credited, because it is copied again from where it started.
#include "copy/range_transfer.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <limits>

#include "base/mutex.h"
#include "bwlimit/bwlimit.h"
#include "copy/session_requests.h"
#include "fsops/hashing.h"
#include "report/progress.h"
#include "session/range_drains.h"
#include "tune/worker_tuner.h"
#include "session/remote_session.h"
#include "tune/worker_tuner.h"

namespace vez {
namespace {

constexpr uint64_t kMinStreamBlock = 512;
constexpr uint64_t kLargestStreamBlock = 67108864;

HashAlgorithm block_algorithm(const HashPolicy& p) {
  return p.transfer_hash_type.value_or(p.algorithm);
}

void credit_bytes(CopyWorkerContext& c, const ScheduledFileRecord& r, uint64_t n) {
  c.progress->add_bytes_done(n);
  r.completed->fetch_add(n);
}

void take_back_credit(CopyWorkerContext& c, const ScheduledFileRecord& r, uint64_t n) {
  if (n == 0) return;
  c.progress->sub_bytes_done(n);
  uint64_t now = r.completed->load();
  while (!r.completed->compare_exchange_weak(now, now - std::min(now, n))) {
  }
}

// One range an ordinary copy works on: the item itself (share 0) or a
// continuation of the same file.
struct Share {
  ActiveRangePtr range;
  uint64_t start = 0;
  uint64_t pending = 0;
  uint64_t acknowledged = 0;
  bool settled = false;
};

struct PendingRead {
  size_t share = 0;
  uint64_t offset = 0;
  uint64_t length = 0;
};

struct PendingWrite {
  size_t share = 0;
  uint64_t length = 0;
};

// The pieces of one ordinary copy in flight: reads asked of the source,
// each forwarded as a write to the destination when its block arrives,
// writes acknowledged in order. Continuations of the same file join as the
// primary range runs out; the first failure stops new requests.
class RequestPipeline {
 public:
  RequestPipeline(CopyWorkerContext& c, const ActiveRangePtr& primary,
                  const RangeTransportSettings& settings)
      : c_(c),
        record_(c.scheduler->file_record(primary->file)),
        r_(*record_),
        file_(primary->file),
        piece_size_(std::min<uint64_t>(settings.request_size, 0xffffffffu)),
        limit_(continuation_limit(settings)),
        settings_(settings) {
    MutexLock lock(primary->mutex);
    shares_.push_back(Share{primary, primary->next});
  }

  // Runs the pipeline until every piece is written or a failure stops it.
  void run() {
    for (;;) {
      if (requesting_ && !error_) check_still_wanted();
      send_reads();
      if (error_ || (reads_.empty() && writes_.empty())) break;
      if (!reads_.empty() && !forward_one_read()) break;
      if (!writes_.empty() && (writes_.size() >= settings_.write_depth || reads_.empty()) &&
          !acknowledge_one_write()) {
        break;
      }
    }
  }

  // Replies still owed on either session are read, so that both stay in
  // step; the first failure among them counts only when nothing failed yet.
  void drain_owed_replies() {
    if (!reads_.empty()) {
      for (const PendingRead& read : reads_) shares_[read.share].pending -= 1;
      Status drained = drain_failed_range_transport(*c_.source, reads_.size(), "read");
      if (!drained && !error_) error_ = std::move(drained.error());
    }
    if (!writes_.empty()) {
      std::vector<PendingWrite> owed(writes_.begin(), writes_.end());
      Status drained = drain_pending_range_writes(
          *c_.destination, owed.size(), "write",
          [&](size_t i) { finish_write(owed[i].share, owed[i].length); });
      for (Share& s : shares_) s.pending = 0;
      if (!drained && !error_) error_ = std::move(drained.error());
    }
  }

  // Retires the continuations, or gives them back (with what they credited)
  // when a session failed; the pipeline's outcome.
  Status settle(uint64_t& primary_acknowledged) {
    primary_acknowledged = shares_[0].acknowledged;
    bool give_back = error_ && worker_sessions_failed(c_);
    for (size_t n = 1; n < shares_.size(); ++n) {
      Share& s = shares_[n];
      if (s.settled) continue;
      if (give_back) {
        take_back_credit(c_, r_, s.acknowledged);
        c_.scheduler->give_back_active_range(s.range, s.start);
      } else {
        c_.scheduler->retire_active_range(s.range);
      }
      s.settled = true;
    }
    if (error_) return fail(std::move(*error_));
    return {};
  }

 private:
  // No new requests once the file failed, the copy stopped or the tuner
  // wants this worker gone (its range's tail goes back to the queue).
  void check_still_wanted() {
    if (c_.scheduler->file_failed(file_) || c_.scheduler->is_stopped()) {
      requesting_ = false;
    } else if (c_.worker_index >= current_worker_target(c_)) {
      c_.scheduler->requeue_range_tail(shares_[current_].range);
      requesting_ = false;
    }
  }

  // Asks the source for pieces until the read depth is reached, taking a
  // continuation of the file when the current range runs out.
  void send_reads() {
    while (requesting_ && !error_ && reads_.size() < settings_.read_depth) {
      Share& share = shares_[current_];
      uint64_t offset = 0, length = 0;
      {
        MutexLock lock(share.range->mutex);
        if (share.range->next < share.range->end) {
          offset = share.range->next;
          length = std::min(piece_size_, share.range->end - share.range->next);
          share.range->next += length;
        }
      }
      if (length == 0) {
        if (!take_continuation()) return;
        continue;
      }
      share.pending += 1;
      pace_worker_bytes(c_, length);
      req::ReadBlock read{r_.source_path, r_.source, r_.attempts, offset,
                          static_cast<uint32_t>(length)};
      if (Status sent = c_.source->send_request(std::move(read)); !sent) {
        share.pending -= 1;
        error_ = std::move(sent.error());
        return;
      }
      c_.statistics.range_requests += 1;
      c_.statistics.max_request_bytes = std::max(c_.statistics.max_request_bytes, length);
      reads_.push_back(PendingRead{current_, offset, length});
    }
  }

  // The next range of the same file, if the scheduler has one.
  bool take_continuation() {
    auto [go_on, next] = c_.scheduler->take_file_range(file_, true, limit_);
    if (!go_on || !next) {
      requesting_ = false;
      return false;
    }
    uint64_t start;
    {
      MutexLock lock(next->mutex);
      start = next->next;
    }
    shares_.push_back(Share{next, start});
    current_ = shares_.size() - 1;
    return true;
  }

  // Reads the oldest read's block and sends it on as a write; false after a
  // failure.
  bool forward_one_read() {
    PendingRead read = reads_.front();
    reads_.pop_front();
    auto reply = c_.source->read_response();
    if (!reply) return failed(read.share, std::move(reply.error()));
    auto answer = error_with_context_message(std::move(*reply), "read");
    resp::Block* block = answer ? std::get_if<resp::Block>(&*answer) : nullptr;
    Status checked = !answer  ? Status(fail(std::move(answer.error())))
                     : !block ? Status(fail(unexpected_response(*answer)))
                              : verify_source_block_range(read.offset, read.length, block->off,
                                                          block->data.size());
    if (!checked) return failed(read.share, std::move(checked.error()));
    req::WriteRange write;
    write.path = r_.destination_path;
    write.in_place = r_.in_place;
    write.copy_id = c_.options->partial_identity;
    write.file_tag = r_.attempts;
    write.offset = read.offset;
    write.digest = block->hash;
    write.data = PayloadWindow(std::move(block->data));
    if (Status sent = c_.destination->send_request(std::move(write)); !sent) {
      return failed(read.share, std::move(sent.error()));
    }
    writes_.push_back(PendingWrite{read.share, read.length});
    return true;
  }

  // Reads the oldest write's acknowledgement; false after a failure.
  bool acknowledge_one_write() {
    PendingWrite write = writes_.front();
    writes_.pop_front();
    auto reply = c_.destination->read_response();
    if (!reply) return failed(write.share, std::move(reply.error()));
    auto answer = error_with_context_message(std::move(*reply), "write");
    if (!answer) return failed(write.share, std::move(answer.error()));
    finish_write(write.share, write.length);
    return true;
  }

  bool failed(size_t share, Error error) {
    shares_[share].pending -= 1;
    error_ = std::move(error);
    return false;
  }

  void finish_write(size_t n, uint64_t length) {
    Share& s = shares_[n];
    s.pending -= 1;
    s.acknowledged += length;
    credit_bytes(c_, r_, length);
    if (n > 0 && s.pending == 0 && s.range->remaining() == 0 && !s.settled) {
      c_.scheduler->retire_active_range(s.range);
      s.settled = true;
    }
  }

  CopyWorkerContext& c_;
  std::shared_ptr<const ScheduledFileRecord> record_;
  const ScheduledFileRecord& r_;
  const uint64_t file_;
  const uint64_t piece_size_;
  const uint64_t limit_;
  const RangeTransportSettings& settings_;
  std::vector<Share> shares_;
  std::deque<PendingRead> reads_;
  std::deque<PendingWrite> writes_;
  std::optional<Error> error_;
  size_t current_ = 0;
  bool requesting_ = true;
};

Status copy_by_requests(CopyWorkerContext& c, const ActiveRangePtr& primary,
                        uint64_t& primary_acknowledged, const RangeTransportSettings& settings) {
  RequestPipeline pipeline(c, primary, settings);
  pipeline.run();
  pipeline.drain_owed_replies();
  return pipeline.settle(primary_acknowledged);
}

// Consumes the blocks of an open read stream for `range` from `start` up to
// `limit` (lowered as the range shrinks), writing each into the partial.
Status consume_read_stream(CopyWorkerContext& c, const ActiveRangePtr& range,
                           const ScheduledFileRecord& r, uint64_t start, uint64_t limit,
                           uint64_t block_size, uint64_t& writes_sent, uint64_t& credited) {
  const uint64_t file = range->file;
  const bool per_block = c.options->hash_policy.transfer_integrity;
  const HashAlgorithm algorithm = block_algorithm(c.options->hash_policy);
  const uint64_t first_limit = limit;
  uint64_t position = start;
  for (;;) {
    if (c.worker_index >= current_worker_target(c) || c.scheduler->file_failed(file) ||
        c.scheduler->is_stopped()) {
      c.scheduler->requeue_range_tail(range);
      return {};
    }
    uint64_t end;
    {
      MutexLock lock(range->mutex);
      if (range->next >= range->end) return {};
      end = range->end;
    }
    if (end < limit) {
      VEZ_TRY(c.source->send_request(req::ShrinkReadStream{end}));
      c.statistics.stream_shrink_requests += 1;
      limit = end;
    }
    VEZ_TRY(c.destination->check_streaming_writes());
    VEZ_TRY(WireResponse reply, c.source->read_response());
    VEZ_TRY(WireResponse answer, error_with_context_message(std::move(reply), "read stream"));
    auto* block = std::get_if<resp::Block>(&answer);
    if (block == nullptr) return fail("unexpected response in read stream");
    // A block already on its way when the stream shrank may reach past the
    // new limit, never past the one it was sent under.
    uint64_t length = block->data.size();
    uint64_t wanted = std::min(block_size, limit - position);
    uint64_t widest = std::min(block_size, first_limit - position);
    if (length >= wanted && length <= widest) wanted = length;
    VEZ_TRY(verify_source_block_range(position, wanted, block->off, length));
    if (per_block && digest_bytes(algorithm, std::span<const unsigned char>(
                                                 block->data.data(), length)) != block->hash) {
      return fail("streamed block hash mismatch before splitting");
    }
    uint64_t part = 0;
    {
      MutexLock lock(range->mutex);
      if (block->off != range->next) {
        return fail("streamed block does not match the scheduler position");
      }
      part = std::min(range->end - block->off, length);
      range->next += part;
    }
    position += length;
    c.statistics.stream_discarded_bytes += length - part;
    if (part == 0) continue;
    Digest32 digest{};
    if (per_block) {
      digest =
          part == length
              ? block->hash
              : digest_bytes(algorithm, std::span<const unsigned char>(block->data.data(), part));
    }
    block->data.resize(part);
    pace_worker_bytes(c, part);
    req::WriteRange write;
    write.path = r.destination_path;
    write.in_place = r.in_place;
    write.copy_id = c.options->partial_identity;
    write.file_tag = r.attempts;
    write.offset = block->off;
    write.digest = digest;
    write.data = PayloadWindow(std::move(block->data));
    VEZ_TRY(c.destination->send_request(std::move(write)));
    writes_sent += 1;
    c.statistics.streamed_blocks += 1;
    c.statistics.max_request_bytes = std::max(c.statistics.max_request_bytes, part);
    credit_bytes(c, r, part);
    credited += part;
  }
}

Status copy_by_stream(CopyWorkerContext& c, const ActiveRangePtr& range,
                      uint64_t& primary_acknowledged, const RangeTransportSettings& settings) {
  auto record = c.scheduler->file_record(range->file);
  const ScheduledFileRecord& r = *record;
  if (settings.stream_block < kMinStreamBlock || settings.stream_block > kLargestStreamBlock) {
    return fail("read stream block must be between 512 bytes and 64 MiB");
  }
  uint64_t start, limit;
  {
    MutexLock lock(range->mutex);
    start = range->next;
    limit = range->end;
  }
  if (start >= limit) return {};
  req::ReadStream open{r.source_path, r.source, r.attempts, start, limit,
                       static_cast<uint32_t>(settings.stream_block)};
  VEZ_TRY(c.source->send_request(std::move(open)));
  VEZ_TRY(WireResponse reply, c.source->read_response());
  VEZ_TRY(WireResponse answer, error_with_context_message(std::move(reply), "start read stream"));
  if (!std::holds_alternative<resp::Ok>(answer)) {
    return fail("unexpected response starting read stream");
  }
  c.statistics.streaming_ranges += 1;
  if (Status begun = c.destination->begin_streaming_writes(); !begun) {
    (void)c.source->stop_read_stream();
    return begun;
  }
  uint64_t writes_sent = 0;
  Status consumed = consume_read_stream(c, range, r, start, limit, settings.stream_block,
                                        writes_sent, primary_acknowledged);
  if (!consumed && consumed.error().is(ErrorKind::kRangeReplyMismatch)) return consumed;
  Status fenced = c.destination->fence_streaming_writes();
  Result<uint64_t> stopped = c.source->stop_read_stream();
  std::optional<Error> fence_error;
  if (!fenced) fence_error = std::move(fenced.error());
  Status finished = c.destination->finish_streaming_writes(writes_sent, std::move(fence_error));
  if (!consumed) return consumed;
  if (!stopped) return fail(std::move(stopped.error()));
  return finished;
}

Result<WireResponse> read_reply(RemoteSession& session, std::string_view context) {
  VEZ_TRY(WireResponse reply, session.read_response());
  return error_with_context_message(std::move(reply), context);
}

}  // namespace

bool worker_sessions_failed(const CopyWorkerContext& c) {
  return c.source->transport_failed() || c.destination->transport_failed();
}

uint64_t current_worker_target(const CopyWorkerContext& c) {
  if (c.tuner) return c.tuner->target();
  return c.worker_target ? c.worker_target() : c.fixed_worker_target;
}

RangeTransportSettings worker_transport_settings(const CopyWorkerContext& c) {
  const CopyWorkerOptions& o = *c.options;
  RangeTransportInputs in;
  in.default_request_size = o.default_request_size;
  in.request_size = o.tuning.request_size;
  in.pipeline_depth = o.tuning.pipeline_depth;
  switch (o.tuning.copy_path.value_or(CopyPathMode::kAuto)) {
    case CopyPathMode::kAuto: in.path = RangeTransportInputs::Path::kAuto; break;
    case CopyPathMode::kRanges: in.path = RangeTransportInputs::Path::kRanges; break;
    case CopyPathMode::kStreaming: in.path = RangeTransportInputs::Path::kStreaming; break;
    case CopyPathMode::kAutoStreaming: in.path = RangeTransportInputs::Path::kAutoStreaming; break;
  }
  if (o.bandwidth) {
    in.bandwidth = o.bandwidth->rate();
    if (o.tuning.bw_pacing) {
      in.average_pacing = o.tuning.bw_pacing->kind == BandwidthPacing::Kind::kAverage;
      in.pacing_interval_ms = o.tuning.bw_pacing->interval_ms;
    }
  }
  in.restricted = o.restricted_grant;
  in.local_copy = o.same_machine;
  in.source_remote = c.source->is_remote();
  in.destination_remote = c.destination->is_remote();
  return range_transport_settings(in);
}

void pace_worker_bytes(CopyWorkerContext& c, uint64_t bytes) {
  const CopyWorkerOptions& o = *c.options;
  if (!o.bandwidth) return;
  // Average pacing waits out each run after it was charged; interval
  // pacing waits for its slot before the bytes move.
  if (o.tuning.bw_pacing && o.tuning.bw_pacing->kind == BandwidthPacing::Kind::kAverage) {
    o.bandwidth->pace_after(bytes);
  } else {
    o.bandwidth->pace_before(bytes);
  }
}

Status copy_ranges_by_read_stream(CopyWorkerContext& c, const ActiveRangePtr& range,
                                  uint64_t& primary_acknowledged) {
  primary_acknowledged = 0;
  RangeTransportSettings settings = worker_transport_settings(c);
  uint64_t length = range->remaining();
  if (range_uses_read_stream(settings, length)) {
    return copy_by_stream(c, range, primary_acknowledged, settings);
  }
  if (c.scheduler->file_failed(range->file)) return {};
  return copy_by_requests(c, range, primary_acknowledged, settings);
}

Result<BlockHashComparison> hash_source_blocks(CopyWorkerContext& c,
                                               const ScheduledFileRecord& r,
                                               WireRequest destination_request,
                                               std::string_view destination_context) {
  req::HashBlocks source_request;
  source_request.path = r.source_path;
  source_request.source = r.source;
  source_request.copy_id = c.options->partial_identity;
  source_request.block_size = c.options->block_size;
  source_request.length = r.size;
  source_request.file_tag = r.attempts;
  // A session served in this process answers while the request is sent, so
  // a remote side is asked first: it hashes while this process does.
  const bool destination_first = c.destination->is_remote() && !c.source->is_remote();
  RemoteSession& first = destination_first ? *c.destination : *c.source;
  RemoteSession& second = destination_first ? *c.source : *c.destination;
  VEZ_TRY(first.send_request(destination_first ? std::move(destination_request)
                                               : WireRequest(std::move(source_request))));
  if (Status sent = second.send_request(destination_first
                                            ? WireRequest(std::move(source_request))
                                            : std::move(destination_request));
      !sent) {
    (void)first.read_response();
    return fail(std::move(sent.error()));
  }
  auto source_reply = read_reply(*c.source, "hash source");
  auto destination_reply = read_reply(*c.destination, destination_context);
  if (!source_reply && c.source->transport_failed()) return fail(std::move(source_reply.error()));
  if (!destination_reply) return fail(std::move(destination_reply.error()));
  if (!source_reply) return fail(std::move(source_reply.error()));
  BlockHashComparison out;
  auto* source_hashes = std::get_if<resp::Hashes>(&*source_reply);
  if (source_hashes == nullptr) return fail(unexpected_response(*source_reply));
  out.source = std::move(source_hashes->hashes);
  if (auto* plain = std::get_if<resp::Hashes>(&*destination_reply)) {
    out.destination = std::move(plain->hashes);
  } else if (auto* seeded = std::get_if<resp::SeededBasis>(&*destination_reply);
             seeded != nullptr && !seeded->basis.selected_final) {
    out.destination = std::move(seeded->basis.hashes);
  } else if (auto* held = std::get_if<resp::HeldHashes>(&*destination_reply)) {
    out.destination = std::move(held->hashes);
    out.held_length = held->len;
  } else {
    return fail(unexpected_response(*destination_reply));
  }
  out.differing = differing_block_ranges(out.source, out.destination, c.options->block_size, r.size);
  return out;
}

Result<bool> hash_source_and_destination(CopyWorkerContext& c, const ScheduledFileRecord& r) {
  VEZ_TRY(c.source->send_request(req::HashFile{r.source_path, r.source, std::nullopt}));
  if (Status sent =
          c.destination->send_request(req::HashFile{r.destination_path, std::nullopt, std::nullopt});
      !sent) {
    (void)c.source->read_response();
    return fail(std::move(sent.error()));
  }
  auto source_reply = read_reply(*c.source, "hash source");
  auto destination_reply = read_reply(*c.destination, "hash destination");
  if (!source_reply) return fail(std::move(source_reply.error()));
  if (!destination_reply) return fail(std::move(destination_reply.error()));
  auto* a = std::get_if<resp::FileHash>(&*source_reply);
  auto* b = std::get_if<resp::FileHash>(&*destination_reply);
  if (a == nullptr || b == nullptr) {
    return fail(fmt::format("unexpected responses {} {}", response_name(*source_reply),
                            response_name(*destination_reply)));
  }
  return a->size == b->size && a->hash == b->hash;
}

Status validate_expected_digest(CopyWorkerContext& c, const ScheduledFileRecord& r) {
  const DigestInput* expected = lookup_path_record(*c.options, r.key);
  if (expected == nullptr) return {};
  req::ExpectFileHash check;
  check.path = r.destination_path;
  check.expected = *expected;
  VEZ_TRY(WireResponse reply, c.destination->round_trip(std::move(check)));
  VEZ_TRY(error_with_context_message(std::move(reply), "validate expected digest"));
  return {};
}

}  // namespace vez
