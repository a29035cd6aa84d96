/*
 * Keeps per-state time for each observed actor and the registry that lists them. switch_to charges
 * the monotonic time since the last switch to the outgoing state. observe_enter_operation pairs a
 * switch with a guard whose destructor switches back. The registry holds weak references, so an
 * actor lives only as long as its users hold it.
 */
#include "fsops/observations.h"

#include <algorithm>

#include "platform/platform.h"

namespace vez {

ObservedActor::ObservedActor(std::string label, bool enabled)
    : label_(std::move(label)), enabled_(enabled), last_switch_(platform::monotonic_nanos()) {}

ActorState ObservedActor::switch_to(ActorState next) {
  uint64_t now = platform::monotonic_nanos();
  sequence_.fetch_add(1);
  auto previous = static_cast<ActorState>(state_.load());
  uint64_t since = last_switch_.load();
  // A clock reading that is not after the last switch adds nothing, rather than wrapping the
  // unsigned difference.
  nanos_[index(previous)].fetch_add(now > since ? now - since : 0);
  state_.store(static_cast<unsigned char>(next));
  last_switch_.store(now);
  sequence_.fetch_add(1);
  return previous;
}

ObservationGuard::~ObservationGuard() {
  if (actor_) actor_->switch_to(previous_);
}

ObservationGuard observe_enter_operation(const std::shared_ptr<ObservedActor>& actor,
                                         ActorState state) {
  // An empty guard has no actor, so its destructor switches nothing.
  if (!actor || !actor->enabled()) return {};
  ActorState previous = actor->switch_to(state);
  return ObservationGuard(actor, previous);
}

std::shared_ptr<ObservedActor> ObservationRegistry::register_actor(std::string_view label) {
  auto actor = std::make_shared<ObservedActor>(std::string(label), enabled());
  std::lock_guard lock(mutex_);
  // Dead entries are pruned on each registration, so the list grows only with live actors.
  std::erase_if(actors_, [](const auto& weak) { return weak.expired(); });
  actors_.push_back(actor);
  return actor;
}

std::vector<std::shared_ptr<ObservedActor>> ObservationRegistry::actors() const {
  std::vector<std::shared_ptr<ObservedActor>> out;
  std::lock_guard lock(mutex_);
  for (const auto& weak : actors_) {
    if (auto actor = weak.lock()) out.push_back(std::move(actor));
  }
  return out;
}

ObservationRegistry& process_observation_registry() {
  static ObservationRegistry registry(false);
  return registry;
}

std::shared_ptr<ObservedActor> register_observed_actor(ObservationRegistry& registry,
                                                       std::string_view label) {
  return registry.register_actor(label);
}

}  // namespace vez
