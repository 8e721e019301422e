/*
 * Runs the built norvi-apple-engine program in tests through the shared process runner.
 * processOptions packs arguments, environment entries and standard input into ProcessOptions.
 * runEngine passes those, with the program's path, to runProcess and returns its result once the
 * program has ended.
 */
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process_runner.h"

namespace norvi::engine::testing {

using Environment = std::map<std::string, std::optional<std::string>>;

// Each argument is taken by value and moved into the options, so callers that pass temporaries do
// not copy them.
inline norvi::testing::ProcessOptions processOptions(std::vector<std::string> arguments,
                                                     Environment environment = {},
                                                     std::string standardInput = {}) {
    norvi::testing::ProcessOptions options;
    options.arguments = std::move(arguments);
    options.environment = std::move(environment);
    options.standardInput = std::move(standardInput);
    return options;
}

// Runs norvi-apple-engine to the end.
inline norvi::testing::ProcessResult runEngine(std::vector<std::string> arguments,
                                               Environment environment = {},
                                               std::string standardInput = {}) {
    return norvi::testing::runProcess(
        ::norvi::testing::builtProgram("norvi-apple-engine"),
        processOptions(std::move(arguments), std::move(environment), std::move(standardInput)));
}

}  // namespace norvi::engine::testing
