/*
 * Turns the raw output of a run into events that tests can query. The text is saved and checked by
 * a Python validator, then parsed again here line by line; the other functions work on the
 * resulting vector. Failures are recorded without stopping the test, so callers still get a value
 * back.
 */
#include "json_lines.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>

namespace zq::e2e {

std::vector<Event> validatedEvents(const TestDir& dir, const std::string& output) {
  // Gives each call its own file, events-0, events-1 and so on, even within one test folder.
  static std::atomic<int> counter{0};
  const fs::path lines = dir / ("events-" + std::to_string(counter++) + ".jsonl");
  std::ofstream(lines, std::ios::binary) << output;
  const fs::path source = ZQ_SOURCE_DIR;
  Child check({"/usr/bin/python3", (source / "tests/e2e/validate_events.py").string(),
               (source / "docs/events.schema.json").string(), lines.string()},
              dir.environment(), lines.string() + ".check");
  EXPECT_EQ(check.wait(), 0) << check.output();
  std::vector<Event> events;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    // With exceptions off, a bad line yields a discarded value and is skipped; the validator has
    // judged the whole text already.
    Event e = Event::parse(line, nullptr, false);
    if (!e.is_discarded()) events.push_back(std::move(e));
  }
  return events;
}

Event resultOf(const std::vector<Event>& events, int exitCode) {
  int results = 0;
  for (const Event& e : events) results += e.value("event", "") == "result" ? 1 : 0;
  EXPECT_EQ(results, 1);
  // The empty check comes first because back() on an empty vector is undefined.
  if (events.empty() || events.back().value("event", "") != "result") {
    ADD_FAILURE() << "the last event is no result";
    return Event::object();
  }
  // The default makes a missing exit_code differ from a real exit code.
  EXPECT_EQ(events.back().value("exit_code", -12345), exitCode) << events.back().dump();
  return events.back();
}

std::vector<std::string> messageTexts(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& e : events)
    if (e.value("event", "") == "message") out.push_back(e.value("text", ""));
  return out;
}

}  // namespace zq::e2e
