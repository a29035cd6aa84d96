/*
 * Builds a session state with an observed actor named "filesystem" and a default hash policy of
 * BLAKE3 with transfer integrity on. transfer_hash_algorithm falls back to the policy's main
 * algorithm when no transfer hash type is set.
 */
#include "worker/worker_state.h"

namespace vez {

WorkerSessionState register_filesystem_observer(mapping::DescriptorSession descriptors) {
  WorkerSessionState state{
      .actor = register_observed_actor(process_observation_registry(), "filesystem"),
      .descriptors = std::move(descriptors),
  };
  state.hash_policy.algorithm = HashAlgorithm::kBlake3;
  state.hash_policy.transfer_integrity = true;
  state.hash_policy.transfer_hash_type.reset();
  return state;
}

HashAlgorithm transfer_hash_algorithm(const HashPolicy& policy) {
  return policy.transfer_hash_type.value_or(policy.algorithm);
}

}  // namespace vez
