// The --json output of a run in a test: every line checked against docs/events.schema.json
// (Debian's python3-jsonschema), then parsed.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace zq::e2e {

using Event = nlohmann::json;

// The events of `output` (a run's whole output: nothing but JSON Lines is allowed in it). Each
// line that the schema refuses, or that is no JSON, fails the test with the validator's text.
std::vector<Event> validatedEvents(const TestDir& dir, const std::string& output);

// The one "result" event, which must be the last line; its exit_code must equal `exitCode`.
Event resultOf(const std::vector<Event>& events, int exitCode);

// The texts of the "message" events, in order.
std::vector<std::string> messageTexts(const std::vector<Event>& events);

}  // namespace zq::e2e
