/*
 * Gives each simulated place of delay a repeatable sequence of waits. Timing::fromJson checks the
 * scenario's "timing" object and keeps its seed and a nanosecond bound. site() hands out one
 * shared DelaySite per name, made on first request and kept in a map under a mutex. Each DelaySite
 * seeds its own 64-bit Mersenne Twister from the seed and a hash of its name, and draws delays
 * from zero to the bound. A zero bound turns all of it off.
 */
#include "support/simulation/timing.h"

#include <thread>

#include "support/simulation/scenario.h"

namespace norvi::simulation {
namespace {

// FNV-1a: a name's hash must be the same in every build and on every machine, which
// std::hash does not promise.
std::uint64_t nameHash(std::string_view name) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : name) {
        // The cast stops bytes above 127 from being sign-extended into the upper bits before the
        // XOR.
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    }
    return hash;
}

constexpr double longestDelaySeconds = 10;

}  // namespace

DelaySite::DelaySite(std::uint64_t seed, std::string_view name, std::chrono::nanoseconds maximum)
    : maximum_(maximum) {
    const std::uint64_t hash = nameHash(name);
    // The low and high halves of the seed come first, then those of the name hash, so sites that
    // share a seed still draw separate streams.
    std::seed_seq sequence{static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32),
                           static_cast<std::uint32_t>(hash),
                           static_cast<std::uint32_t>(hash >> 32)};
    generator_.seed(sequence);
}

std::chrono::nanoseconds DelaySite::next() {
    if (!waits()) {
        return std::chrono::nanoseconds(0);
    }
    std::lock_guard lock(mutex_);
    // Not a std:: distribution: their results differ between standard libraries, and a seed
    // must give the same delays wherever it runs.
    const auto span = static_cast<std::uint64_t>(maximum_.count()) + 1;
    return std::chrono::nanoseconds(static_cast<std::int64_t>(generator_() % span));
}

void DelaySite::wait() {
    const std::chrono::nanoseconds delay = next();
    if (delay.count() > 0) {
        std::this_thread::sleep_for(delay);
    }
}

std::unique_ptr<Timing> Timing::fromJson(const nlohmann::json& value) {
    requireKnownKeys(value, {"seed", "maximumDelaySeconds"}, "timing");
    const auto found = value.find("seed");
    if (found == value.end() || !found->is_number_unsigned()) {
        throw ScenarioError("\"timing.seed\" must be a whole number from 0 to 2^64 - 1.");
    }
    const auto bound = value.find("maximumDelaySeconds");
    // The negated range test also rejects NaN, since every comparison with NaN is false.
    if (bound == value.end() || !bound->is_number() ||
        !(bound->get<double>() >= 0 && bound->get<double>() <= longestDelaySeconds)) {
        throw ScenarioError(
            "\"timing.maximumDelaySeconds\" must be a number of seconds from 0 to " +
            std::to_string(static_cast<int>(longestDelaySeconds)) + ".");
    }
    auto timing = std::make_unique<Timing>();
    timing->seed_ = found->get<std::uint64_t>();
    // Truncates to whole nanoseconds: 0.25 becomes 250000000 ns.
    timing->maximum_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(bound->get<double>()));
    return timing;
}

std::shared_ptr<DelaySite> Timing::site(std::string_view name) const {
    // Sites made while timing is disabled are not stored, so each call gets a new site that never
    // waits.
    if (!enabled()) {
        return std::make_shared<DelaySite>();
    }
    std::lock_guard lock(mutex_);
    auto found = sites_.find(name);
    if (found == sites_.end()) {
        found =
            sites_.emplace(std::string(name), std::make_shared<DelaySite>(seed_, name, maximum_))
                .first;
    }
    return found->second;
}

}  // namespace norvi::simulation
