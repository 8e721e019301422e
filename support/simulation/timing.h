#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace norvi::simulation {

// The delays of one place where a simulated platform hands control back to the program: a
// completion, a delivery, an answer. Each place draws from a generator of its own, seeded from
// the scenario's seed and the place's name, so that the order in which threads reach different
// places never changes the sequence one place sees. Safe to use from any thread.
class DelaySite {
  public:
    // A site that never waits (the scenario has no "timing").
    DelaySite() = default;
    DelaySite(std::uint64_t seed, std::string_view name, std::chrono::nanoseconds maximum);

    bool waits() const { return maximum_.count() > 0; }
    // The next delay of this site, between zero and the bound; zero for a site that never waits.
    std::chrono::nanoseconds next();
    // Sleeps for the next delay. For threads that may be told to stop while they wait, wait on
    // their own condition for next() instead.
    void wait();

  private:
    std::mutex mutex_;
    std::mt19937_64 generator_;
    std::chrono::nanoseconds maximum_{0};
};

// The scenario's top-level "timing": {"seed": N, "maximumDelaySeconds": B}. Without it every
// site is one that never waits, and the machine keeps its fixed timing.
class Timing {
  public:
    Timing() = default;
    // Reads the "timing" value; throws ScenarioError.
    static std::unique_ptr<Timing> fromJson(const nlohmann::json& value);

    bool enabled() const { return maximum_.count() > 0; }
    std::uint64_t seed() const { return seed_; }
    // The site of that name; asking twice gives the same site, so that one place's sequence
    // goes on across the objects that hand control back there.
    std::shared_ptr<DelaySite> site(std::string_view name) const;

  private:
    std::uint64_t seed_ = 0;
    std::chrono::nanoseconds maximum_{0};
    mutable std::mutex mutex_;
    mutable std::map<std::string, std::shared_ptr<DelaySite>, std::less<>> sites_;
};

}  // namespace norvi::simulation
