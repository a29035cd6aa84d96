/*
 * Implements the parts of a parallel stream copy that hold no descriptors. The memory budget hands
 * out move-only permits for KiB units; releasing or destroying a permit returns its units and
 * wakes waiters. The reorder map keeps blocks by offset and hands them out only in contiguous
 * order. The planner and the sample window turn sizes, limits and measured rates into worker
 * counts. The pool caps concurrent leases and keeps spare sessions, which
 * bind_spare_stream_connection rebinds to another entry.
 */
#include "streams/stream_copy_parts.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "mapping/stream_endpoint.h"
#include "session/endpoint_text.h"

namespace vez {

StreamMemoryBudget::Permit& StreamMemoryBudget::Permit::operator=(Permit&& other) noexcept {
  // The units held now are given back before taking over the other's, so they are not lost; the
  // self-check keeps a permit from releasing itself.
  if (this != &other) {
    release();
    budget_ = other.budget_;
    units_ = other.units_;
    other.budget_ = nullptr;
  }
  return *this;
}

void StreamMemoryBudget::Permit::release() {
  if (budget_) budget_->give_back(units_);
  // Clearing the pointer makes later release calls and the destructor no-ops.
  budget_ = nullptr;
}

Result<StreamMemoryBudget::Permit> StreamMemoryBudget::acquire(uint64_t bytes,
                                                               const std::atomic<bool>& cancelled) {
  // Rounds up and never asks for zero: 0 or 1 byte takes 1 unit, 1025 bytes take 2.
  const uint64_t units = std::max<uint64_t>(1, (bytes + 1023) / 1024);
  MutexLock lock(mu_);
  while (free_ < units) {
    if (cancelled.load()) {
      return fail(mapping::stream_cancelled_error());
    }
    changed_.wait_for(mu_, mapping::kStreamWaitRound);
  }
  // Checked again once enough units are free, so a cancelled copy takes nothing.
  if (cancelled.load()) {
    return fail(mapping::stream_cancelled_error());
  }
  free_ -= units;
  return Permit(this, units);
}

uint64_t StreamMemoryBudget::free_units() {
  MutexLock lock(mu_);
  return free_;
}

void StreamMemoryBudget::give_back(uint64_t units) {
  MutexLock lock(mu_);
  free_ += units;
  // All waiters are woken because each may need a different number of units.
  changed_.notify_all();
}

Status StreamReorder::insert(uint64_t offset, std::vector<uint8_t> data) {
  if (offset < next_ || blocks_.contains(offset)) return fail("duplicate stream range");
  blocks_.emplace(offset, std::move(data));
  return {};
}

std::optional<std::vector<uint8_t>> StreamReorder::take_next() {
  auto it = blocks_.find(next_);
  if (it == blocks_.end()) return std::nullopt;
  std::vector<uint8_t> data = std::move(it->second);
  blocks_.erase(it);
  // Advances by the block's length: a 100-byte block at 0 makes 100 the next offset, so blocks
  // must be keyed by their exact start.
  next_ += data.size();
  return data;
}

StreamWorkerPlan plan_stream_workers(const StreamWorkerPlanInputs& in) {
  StreamWorkerPlan plan;
  if (in.configured) {
    plan.automatic = false;
    // A configured count is fixed: start and ceiling are equal, and 0 becomes 1.
    plan.start = std::max<uint64_t>(1, *in.configured);
    plan.ceiling = plan.start;
    return plan;
  }
  const uint64_t default_limit = !in.remote ? in.local_default : (in.tcp ? 16 : 8);
  std::optional<uint64_t> units;
  if (in.size) {
    const uint64_t request = std::max<uint64_t>(1, in.request_size);
    // ceil(size / request): 5 MiB with 2 MiB requests gives 3; an empty stream still gives 1.
    units = std::max<uint64_t>(1, *in.size / request + (*in.size % request != 0 ? 1 : 0));
  }
  std::optional<uint64_t> limit = in.limit;
  // A restricted grant caps the limit at 128, even when none was given.
  if (in.restricted_grant) limit = std::min<uint64_t>(limit.value_or(128), 128);
  if (units && limit) {
    plan.ceiling = std::min(*units, *limit);
  } else if (units) {
    plan.ceiling = units;
  } else {
    plan.ceiling = limit;
  }
  // Example: 3 units, remote over TCP, no limit: ceiling 3, start min(3, 16) = 3.
  plan.start = plan.ceiling ? std::min(*plan.ceiling, default_limit) : default_limit;
  plan.start = std::max<uint64_t>(1, plan.start);
  return plan;
}

StreamSampleStep StreamSampleWindow::push(double rate) {
  rates_.push_back(rate);
  StreamSampleStep step{"collecting", std::nullopt};
  if (rates_.size() < 2) return step;
  const double prev = rates_[rates_.size() - 2];
  const double last = rates_.back();
  // Agreement is measured against the larger rate: 100 and 92 differ by 8, within 10, so the
  // sample completes as 96.
  if (std::fabs(prev - last) <= 0.1 * std::max(prev, last)) {
    step.state = "stable";
  } else if (rates_.size() >= 8) {
    step.state = "sample_limit";
  } else {
    return step;
  }
  step.complete = (prev + last) / 2;
  // A completed sample starts a fresh window.
  rates_.clear();
  return step;
}

StreamWorkerTargets next_stream_worker_targets(uint64_t target, uint64_t peak, uint64_t count) {
  count = std::max<uint64_t>(1, count);
  // Example of a decrease: target 8, count 3 gives {3, 3, true}; count 1 gives peak 2.
  if (count < target) return {count, std::max<uint64_t>(count, 2), true};
  return {target, std::max(peak, count), false};
}

Result<std::unique_ptr<RemoteSession>> StreamConnectionPool::lease(
    const std::atomic<bool>& cancelled) {
  MutexLock lock(mu_);
  while (limit_ && leased_ >= *limit_) {
    if (cancelled.load()) {
      return fail(mapping::stream_cancelled_error());
    }
    returned_.wait_for(mu_, mapping::kStreamWaitRound);
  }
  if (cancelled.load()) {
    return fail(mapping::stream_cancelled_error());
  }
  // The lease counts even when no spare is left and an empty pointer is returned.
  ++leased_;
  if (spares_.empty()) return std::unique_ptr<RemoteSession>();
  std::unique_ptr<RemoteSession> spare = std::move(spares_.back());
  spares_.pop_back();
  return spare;
}

void StreamConnectionPool::give_back(std::unique_ptr<RemoteSession> clean) {
  MutexLock lock(mu_);
  --leased_;
  // A null session still frees its lease.
  if (clean) spares_.push_back(std::move(clean));
  returned_.notify_one();
}

size_t StreamConnectionPool::spares() {
  MutexLock lock(mu_);
  return spares_.size();
}

uint64_t StreamConnectionPool::leased() {
  MutexLock lock(mu_);
  return leased_;
}

Status bind_spare_stream_connection(RemoteSession& session, const StreamFileTicket& ticket) {
  VEZ_TRY(session.send_request(WireRequest(req::BindStreamEntry{ticket})));
  VEZ_TRY_CTX(WireResponse released, session.read_response(), "release stream entry");
  // Responses arrive in order: the previous worker's release answer is still unread, so it comes
  // before the binding's.
  VEZ_TRY(error_with_context_message(std::move(released), "release stream entry"));
  VEZ_TRY_CTX(WireResponse bound, session.read_response(), "bind stream entry");
  VEZ_TRY(error_with_context_message(std::move(bound), "bind stream entry"));
  return {};
}

Status release_stream_connection(RemoteSession& session) {
  // A binding without a ticket releases the entry; its answer is read later by
  // bind_spare_stream_connection.
  return session.send_request(WireRequest(req::BindStreamEntry{std::nullopt}));
}

}  // namespace vez
