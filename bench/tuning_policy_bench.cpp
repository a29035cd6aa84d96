// How quickly the worker-count policy finds a good count on simulated
// throughput curves. Each curve rises linearly to its peak and then falls
// off towards half of it (contention), every measurement carries up to +-5% noise, and the
// policy's requested count is taken as active at once (the controller's
// connection and warm-up delays are left out). Reported per curve and
// starting count, over many seeds: how many measurements until the
// requested count first moves within 5% of the best throughput, whether it
// is still there after 60 measurements, and the recommended count then.
// One measurement is one closed window of the tune controller, at least
// 5 s of copying (7.5 s after a change).
#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

#include "tune/worker_tuning_policy.h"

namespace {

struct Curve {
  const char* name;
  double peak;
  double rate(uint64_t n) const {
    double x = static_cast<double>(n);
    if (x <= peak) return 1e8 * x / peak;
    return 1e8 * (1.0 - 0.5 * (x - peak) / (x + peak));
  }
};

struct Outcome {
  int reached = -1;   // measurements until within 5% of the best, -1 never
  bool held = false;  // within 5% after the last measurement
  uint64_t recommended = 0;
};

Outcome simulate(const Curve& curve, uint64_t start, unsigned seed, int measurements) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> noise(-0.05, 0.05);
  const double best = curve.rate(static_cast<uint64_t>(curve.peak));
  vez::WorkerTuningPolicy p = vez::new_worker_tuning_policy(start, 1, 256);
  Outcome out;
  for (int m = 1; m <= measurements; ++m) {
    p.active = p.requested;
    double score = curve.rate(p.requested) * (1.0 + noise(rng));
    vez::observe_tuning_score(p, score);
    const bool near = curve.rate(p.requested) >= 0.95 * best;
    if (near && out.reached < 0) out.reached = m;
    out.held = near;
  }
  out.recommended = p.recommended;
  return out;
}

double percentile(std::vector<int> v, double q) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main() {
  const Curve curves[] = {{"peak 6", 6}, {"peak 12", 12}, {"peak 40", 40}};
  const uint64_t starts[] = {1, 4, 16};
  const int kSeeds = 500;
  const int kMeasurements = 60;
  std::printf("%-8s %5s %8s %8s %8s %7s %7s %s\n", "curve", "start", "median", "p90", "never",
              "held", "~sec", "recommended (min/median/max)");
  for (const Curve& curve : curves) {
    for (uint64_t start : starts) {
      std::vector<int> reached;
      std::vector<int> recommended;
      int never = 0, held = 0;
      for (int seed = 0; seed < kSeeds; ++seed) {
        Outcome o = simulate(curve, start, static_cast<unsigned>(seed) * 7919u + 1, kMeasurements);
        if (o.reached < 0) {
          ++never;
        } else {
          reached.push_back(o.reached);
        }
        held += o.held;
        recommended.push_back(static_cast<int>(o.recommended));
      }
      std::sort(recommended.begin(), recommended.end());
      const double median = percentile(reached, 0.5);
      std::printf("%-8s %5llu %8.0f %8.0f %8d %6.0f%% %7.0f %d/%d/%d\n", curve.name,
                  static_cast<unsigned long long>(start), median, percentile(reached, 0.9), never,
                  100.0 * held / kSeeds, median * 7.5, recommended.front(),
                  recommended[recommended.size() / 2], recommended.back());
    }
  }
  return 0;
}
