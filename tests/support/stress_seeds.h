#pragma once

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/process_runner.h"

// What the seeded stress tests share: the seeds a run takes from its environment, and the draws
// that turn a seed into a plan.

namespace norvi::testing {

// A whole number from the environment, or none when the variable is unset or empty.
inline std::optional<std::uint64_t> environmentNumber(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::stoull(value);
}

// NORVI_STRESS_SEED=N: seed N alone; else NORVI_STRESS_SEEDS (default `defaultCount`) seeds
// from NORVI_STRESS_FIRST_SEED (default 0) on.
inline std::vector<std::uint64_t> stressSeeds(std::uint64_t defaultCount) {
    if (const auto one = environmentNumber("NORVI_STRESS_SEED")) {
        return {*one};
    }
    const std::uint64_t first = environmentNumber("NORVI_STRESS_FIRST_SEED").value_or(0);
    const std::uint64_t count = environmentNumber("NORVI_STRESS_SEEDS").value_or(defaultCount);
    std::vector<std::uint64_t> seeds;
    for (std::uint64_t seed = first; seed < first + count; ++seed) {
        seeds.push_back(seed);
    }
    return seeds;
}

// The first and last `keep` lines of a failing run's output, each cut to 160 characters, for
// its report.
inline std::string excerpt(const std::string& text, std::size_t keep) {
    const std::vector<std::string> lines = splitLines(text);
    std::string shown;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i < keep || i + keep >= lines.size()) {
            shown += "  " + lines[i].substr(0, 160) + "\n";
        } else if (i == keep) {
            shown += "  ... " + std::to_string(lines.size() - 2 * keep) + " lines ...\n";
        }
    }
    return shown;
}

// Draws with the modulo of the raw generator: std:: distributions differ between standard
// libraries, and a seed must mean the same run everywhere.
class Draw {
  public:
    explicit Draw(std::uint64_t seed) : generator_(seed * 0x9E3779B97F4A7C15ull + 1) {}
    int between(int low, int high) {
        return low + static_cast<int>(generator_() % static_cast<std::uint64_t>(high - low + 1));
    }
    bool oneIn(int n) { return between(1, n) == 1; }
    template <typename T>
    T among(std::initializer_list<T> values) {
        return values.begin()[between(0, static_cast<int>(values.size()) - 1)];
    }

  private:
    std::mt19937_64 generator_;
};

}  // namespace norvi::testing
