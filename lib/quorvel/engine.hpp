// The step engine: runs idempotent steps in order, each asked first whether
// it is already done, then acting (or, in a dry run, saying what it would
// do), then proving its postcondition (the check again, or the step's own
// postcondition). The first failure stops the run; a rerun resumes there
// because completed steps recognise themselves.
#pragma once

#include "quorvel/report.hpp"
#include "quorvel/text.hpp"

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mirvak::quorvel::engine {

using Lines = std::vector<std::string>;

template <class World>
struct Step {
  std::string_view name;
  std::string_view explanation;
  // Done: what was found. Not done: nullopt.
  std::function<std::optional<std::string>(const World&)> check;
  std::function<std::expected<Lines, std::string>(World&)> act;
  std::function<Lines(const World&)> would;
  // Set and giving a text: this run has no use for the step (what the text
  // says); it is neither checked nor run.
  std::function<std::optional<std::string>(const World&)> skip = nullptr;
  // Set: what proves the act, where that is less than what marks the step
  // done already. A step that starts a service is done when the service
  // runs; its act is proved by what it did (the unit written, enabled, its
  // start asked for), since whether the started program keeps running is a
  // state that races the check. Unset: `check`.
  std::function<std::optional<std::string>(const World&)> postcondition = nullptr;
};

struct AlreadyDone { std::string found; };
struct Applied { Lines actions; };
struct WouldRun { Lines actions; };
struct Failed { std::string error; };
struct NotAttempted {};
struct Skipped {
  std::string why;
};
using StepResult = std::variant<AlreadyDone, Applied, WouldRun, Failed, NotAttempted, Skipped>;

struct StepReport {
  std::string name;
  StepResult result;
};

struct RunSummary {
  std::vector<StepReport> reports;
  std::size_t actions = 0;
  bool ok = true;
};

struct WriteError {};

std::string postcondition_message(std::string_view step);
// `command`: what the operator re-runs ("quorvel install", "quorvel upgrade").
std::string stopped_message(std::size_t not_attempted, std::string_view command = "quorvel install");

// Runs steps on world; nullopt when writing to out failed.
template <class World>
std::optional<RunSummary> run_steps(const std::vector<Step<World>>& steps, World& world, bool dry_run,
                                    std::ostream& out, std::string_view rerun = "quorvel install") {
  RunSummary summary;
  const std::size_t n = steps.size();
  for (std::size_t i = 0; i < n; ++i) {
    const Step<World>& step = steps[i];
    out << "[" << (i + 1) << "/" << n << "] " << step.name << "\n";
    // A step this run has no use for is not explained: what it would do is about a set-up the run does not have.
    std::optional<std::string> unused = step.skip ? step.skip(world) : std::nullopt;
    if (!unused)
      for (std::string_view line : report::split_lines(step.explanation)) out << "    | " << trim(line) << "\n";
    if (!out) return std::nullopt;
    StepResult result;
    bool failed = false;
    if (unused) {
      out << "    - skipped: " << *unused << "\n";
      result = Skipped{std::move(*unused)};
    } else if (auto found = step.check(world)) {
      out << "    = already done: " << *found << "\n";
      result = AlreadyDone{std::move(*found)};
    } else if (dry_run) {
      Lines lines = step.would(world);
      for (const std::string& l : lines) out << "    ~ would: " << l << "\n";
      result = WouldRun{std::move(lines)};
    } else {
      auto acted = step.act(world);
      if (!acted) {
        out << "    ! failed: " << acted.error() << "\n";
        result = Failed{acted.error()};
        failed = true;
      } else {
        for (const std::string& l : *acted) out << "    + " << l << "\n";
        summary.actions += acted->size();
        if (step.postcondition ? step.postcondition(world) : step.check(world)) {
          result = Applied{std::move(*acted)};
        } else {
          const std::string m = postcondition_message(step.name);
          out << "    ! " << m << "\n";
          result = Failed{m};
          failed = true;
        }
      }
    }
    out << "\n";
    if (!out) return std::nullopt;
    summary.reports.push_back({std::string(step.name), std::move(result)});
    if (failed) {
      for (std::size_t k = i + 1; k < n; ++k) summary.reports.push_back({std::string(steps[k].name), NotAttempted{}});
      out << stopped_message(n - i - 1, rerun) << "\n";
      out.flush();
      if (!out) return std::nullopt;
      summary.ok = false;
      return summary;
    }
  }
  out.flush();
  if (!out) return std::nullopt;
  return summary;
}

}  // namespace mirvak::quorvel::engine
