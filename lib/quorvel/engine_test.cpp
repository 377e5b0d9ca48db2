/*
 * Drives run_steps with fake steps over an in-memory world, and the report renderers with
 * hand-built checks. The steps share state through World alone: a check reads `done`, an act logs
 * itself in `calls` and normally adds its name to `done`, so the check made after the act sees its
 * effect. Tests then compare the summary, the printed text and the call log. Each scenario has its
 * own world and stream, except where a second run on the same world is the point.
 */
#include "quorvel/engine.hpp"
#include "quorvel/report.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

namespace mirvak::quorvel::engine {
namespace {

struct World {
  // Names whose check passes. A test seeds it to make a step count as done before the run.
  std::set<std::string> done;
  // Acts and dry-run previews in the order they ran. Checks leave no trace here, so an empty log
  // means nothing acted or previewed.
  std::vector<std::string> calls;
};

// `fails` makes the act return an error; `lies` makes it report success without entering the name
// in `done`, so the check repeated after it still says not done. The lambdas keep the view, not a
// copy, so the name must outlive the step; the string literals passed here do.
Step<World> step(std::string_view name, bool fails = false, bool lies = false) {
  Step<World> s;
  s.name = name;
  // Covers three shapes of line: plain, indented with a carriage return, and blank. They come out
  // as "first line", "indented" and an empty text after the bar.
  s.explanation = "first line\n   indented\r\n\n";
  s.check = [name](const World& w) -> std::optional<std::string> {
    if (w.done.contains(std::string(name))) return "found " + std::string(name);
    return std::nullopt;
  };
  s.act = [name, fails, lies](World& w) -> std::expected<Lines, std::string> {
    // Logged before the failure branch, so an act that fails is still seen to have been called.
    w.calls.push_back("act " + std::string(name));
    if (fails) return std::unexpected("disk full");
    if (!lies) w.done.insert(std::string(name));
    return Lines{"made " + std::string(name)};
  };
  s.would = [name](const World& w) {
    // `would` gets a const world but has to log its call. The cast is defined because the tests'
    // worlds are not const objects.
    const_cast<World&>(w).calls.push_back("would " + std::string(name));
    return Lines{"make " + std::string(name)};
  };
  return s;
}

TEST(Engine, StopsAtTheFirstFailureAndResumes) {
  World w;
  w.done.insert("one");
  std::ostringstream out;
  // Step one is found done, two fails, three is never reached. With n = 3 and i = 1 the count of
  // steps not attempted is 3 - 1 - 1 = 1.
  auto s = run_steps<World>({step("one"), step("two", true), step("three")}, w, false, out);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->ok);
  ASSERT_EQ(s->reports.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<AlreadyDone>(s->reports[0].result));
  EXPECT_EQ(std::get<Failed>(s->reports[1].result).error, "disk full");
  EXPECT_TRUE(std::holds_alternative<NotAttempted>(s->reports[2].result));
  // Compared whole, because prefixes, blank lines and the closing sentence are all part of what
  // the operator reads.
  EXPECT_EQ(out.str(),
            "[1/3] one\n    | first line\n    | indented\n    | \n    = already done: found one\n\n"
            "[2/3] two\n    | first line\n    | indented\n    | \n    ! failed: disk full\n\n"
            "stopped. 1 step(s) were not attempted; completed steps skip themselves, so re-running `quorvel install` "
            "resumes at the failure.\n");

  // The command the operator re-runs is the one that stopped.
  World again;
  again.done.insert("one");
  std::ostringstream out3;
  ASSERT_TRUE((run_steps<World>({step("one"), step("two", true)}, again, false, out3, "quorvel upgrade")));
  EXPECT_TRUE(out3.str().ends_with("so re-running `quorvel upgrade` resumes at the failure.\n")) << out3.str();

  World fresh;
  std::ostringstream out2;
  auto ok = run_steps<World>({step("one"), step("two")}, fresh, false, out2);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->ok);
  // `actions` counts the lines returned by acts, not steps; here two acts return one line each.
  EXPECT_EQ(ok->actions, 2u);
  EXPECT_EQ(std::get<Applied>(ok->reports[1].result).actions, Lines{"made two"});
}

TEST(Engine, PostconditionAndDryRun) {
  World w;
  std::ostringstream out;
  auto s = run_steps<World>({step("liar", false, true)}, w, false, out);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->ok);
  // The act's lines are counted before its proof is tried, so a run that fails on the
  // postcondition still reports one action.
  EXPECT_EQ(s->actions, 1u);
  EXPECT_NE(out.str().find("    + made liar\n    ! step `liar` reported success but its postcondition"), std::string::npos);
  EXPECT_NE(out.str().find("stopped. 0 step(s) were not attempted"), std::string::npos);

  World dry;
  dry.done.insert("a");
  std::ostringstream out2;
  auto d = run_steps<World>({step("a"), step("b")}, dry, true, out2);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->ok);
  // "a" is already done and leaves no entry; "b" is previewed and its act is not called. The run
  // is ok although "b" is still undone, since a dry run proves nothing.
  EXPECT_EQ(dry.calls, std::vector<std::string>{"would b"});
  EXPECT_NE(out2.str().find("    ~ would: make b\n\n"), std::string::npos);

  World none;
  std::ostringstream out3;
  auto e = run_steps<World>({}, none, false, out3);
  // With no steps the loop body never runs, so the summary is ok and not even a heading is
  // printed.
  ASSERT_TRUE(e && e->ok && e->reports.empty());
  EXPECT_EQ(out3.str(), "");

  std::ostringstream broken;
  // The stream is bad from the start. run_steps tests it after the heading and before check or
  // act, so the world stays untouched and the result is nullopt.
  broken.setstate(std::ios::badbit);
  World b;
  EXPECT_FALSE(run_steps<World>({step("x")}, b, false, broken));
  EXPECT_TRUE(b.calls.empty());
}


// A step with its own postcondition is proved by it, not by its check: a
// service asked to start whose program ended at once is not a lying step
// (the next step says whether the service came up), and a rerun still finds
// the step not done and acts again.
TEST(Engine, AStepsOwnPostconditionProvesItsAct) {
  // As a lying step it never enters `done`, so its check cannot pass; only the postcondition set
  // below can prove the act.
  auto started = step("service", false, true);
  started.postcondition = [](const World& w) -> std::optional<std::string> {
    if (!w.calls.empty()) return "asked to start";
    return std::nullopt;
  };
  World w;
  std::ostringstream out;
  auto s = run_steps<World>({started, step("after")}, w, false, out);
  ASSERT_TRUE(s && s->ok) << out.str();
  EXPECT_TRUE(std::holds_alternative<Applied>(s->reports[0].result));
  EXPECT_EQ(w.calls, (std::vector<std::string>{"act service", "act after"}));
  EXPECT_EQ(out.str().find("postcondition"), std::string::npos);
  // Same world as before: `calls` is no longer empty, yet the step acts again, because the
  // postcondition is consulted only after an act and never decides whether a step is done.
  auto again = run_steps<World>({started}, w, false, out);
  ASSERT_TRUE(again && again->ok);
  EXPECT_EQ(w.calls.back(), "act service");

  // One that does not hold fails as a check after the act does.
  started.postcondition = [](const World&) -> std::optional<std::string> { return std::nullopt; };
  World l;
  std::ostringstream out2;
  auto f = run_steps<World>({started}, l, false, out2);
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->ok);
  EXPECT_NE(out2.str().find("! step `service` reported success but its postcondition"), std::string::npos);
}
TEST(Report, TextAndJson) {
  using report::Check;
  using report::Level;
  report::Report r;
  r.fail_label = "REFUSE";
  r.checks = {{"os", Level::Pass, "Debian 12"},
              {"disk", Level::Warn, "  12 GiB free\nadd space"},
              {"ports", Level::Fail, "port 25 is taken"}};
  std::ostringstream out;
  ASSERT_TRUE(r.render_text(out));
  // The label sits in a field of six, so PASS gets a space on each side and REFUSE fills it. Both
  // detail lines are indented and keep their own leading spaces, but the restated warning takes
  // only the first line. The verdict counts failures alone: 1 of 3.
  EXPECT_EQ(out.str(),
            "[ PASS ] os\n         Debian 12\n\n"
            "[ WARN ] disk\n           12 GiB free\n         add space\n\n"
            "[REFUSE] ports\n         port 25 is taken\n\n"
            "-- warnings, restated so they cannot scroll away --\n  WARN disk:   12 GiB free\n\n"
            "verdict: refuse — 1 of 3 checks; each names its fix above\n");
  std::ostringstream json;
  ASSERT_TRUE(r.render_json(json));
  // JSON keeps the whole detail with its newline escaped, and uses the report's own fail label as
  // status.
  EXPECT_EQ(json.str(),
            "{\n  \"checks\": [\n    {\n      \"detail\": \"Debian 12\",\n      \"name\": \"os\",\n      \"status\": "
            "\"PASS\"\n    },\n    {\n      \"detail\": \"  12 GiB free\\nadd space\",\n      \"name\": \"disk\",\n      "
            "\"status\": \"WARN\"\n    },\n    {\n      \"detail\": \"port 25 is taken\",\n      \"name\": \"ports\",\n  "
            "    \"status\": \"REFUSE\"\n    }\n  ],\n  \"ok\": false\n}\n");

  report::Report ok;
  // An empty detail prints no detail line, and a warning alone leaves the verdict ok.
  ok.checks = {{"a", Level::Pass, ""}, {"b", Level::Pass, "x"}, {"c", Level::Warn, ""}};
  std::ostringstream t;
  ASSERT_TRUE(ok.render_text(t));
  EXPECT_TRUE(t.str().starts_with("[ PASS ] a\n\n"));
  EXPECT_TRUE(t.str().ends_with("  WARN c: \n\nverdict: ok (3 checks, 1 warnings)\n"));
  report::Report empty;
  std::ostringstream e;
  ASSERT_TRUE(empty.render_json(e));
  EXPECT_EQ(e.str(), "{\n  \"checks\": [],\n  \"ok\": true\n}\n");
  report::Report five;
  five.fail_label = "ABCDE";
  five.checks = {{"x", Level::Fail, ""}};
  std::ostringstream f;
  // Five letters in the field of six leave one space, which goes to the right.
  five.render_text(f);
  EXPECT_TRUE(f.str().starts_with("[ABCDE ] x\n"));
}

}  // namespace
}  // namespace mirvak::quorvel::engine
