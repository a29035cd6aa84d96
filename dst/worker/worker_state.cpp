/*
 * Creates a worker session state registered as the "filesystem" actor and says which hash
 * algorithm transfers use.
 */
#include "worker/worker_state.h"

namespace vez {

WorkerSessionState register_filesystem_observer(mapping::DescriptorSession descriptors,
                                                std::shared_ptr<ObservationRegistry> observations) {
  // Without a shared registry the state gets its own, so the actor registration below always has
  // one.
  if (!observations) observations = make_observation_registry();
  WorkerSessionState state{
      .actor = register_observed_actor(*observations, "filesystem"),
      .observations = std::move(observations),
      .descriptors = std::move(descriptors),
  };
  state.hash_policy.algorithm = HashAlgorithm::kBlake3;
  state.hash_policy.transfer_integrity = true;
  state.hash_policy.transfer_hash_type.reset();
  return state;
}

HashAlgorithm transfer_hash_algorithm(const HashPolicy& policy) {
  // With no transfer hash type set, transfers use the session's algorithm, which is Blake3 for a
  // freshly registered state.
  return policy.transfer_hash_type.value_or(policy.algorithm);
}

}  // namespace vez
