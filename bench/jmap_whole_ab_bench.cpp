// mirvak_bench_jmap_whole_ab: the "500 whole" row of mirvak_bench_jmap_read
// (Email/get of the newest 500 with fetchAllBodyValues, beside UID FETCH
// BODY.PEEK[] of the same 500) on two builds of mirvakd side by side, over
// copies of one mailbox the built mirvak-seed fills, so that both meet the
// same load on the machine. One client, on the cores the command is pinned
// to (as the bench's is), sends the four requests of a round (each build's
// JMAP and IMAP side) in a turning order, REPS rounds, after a warm-up that
// also lets each daemon learn where the 500 messages are.
//
// It prints the medians of each side and their ratios, then, from blocks of
// one kind of request each, the daemon's CPU time a request (its threads'
// run times, /proc/PID/task/*/schedstat), the client's own CPU time and what
// of the three cores' time went to neither ("idle of 3 cores": the command is
// meant to be pinned to three cores, as the bench is).
//
// Usage: mirvak_bench_jmap_whole_ab [messages (default 20000)] [reps (default 200)]
//          [mirvakd A (default: the built one)] [mirvakd B (default: the built one)]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "core/bytes.hpp"
#include "daemon.hpp"
#include "line_client.hpp"

namespace {

using namespace mirvak::bench;
namespace json = boost::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// One build's daemon with its two connections and the request texts.
struct Side {
  pid_t pid = -1;
  LineClient imap;
  JmapClient jmap;
  std::string get, fetch;
  std::vector<double> jt, it;
};

// The daemon's threads' run time so far, in ms.
double daemon_ms(pid_t pid) {
  double ns = 0;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(t.path() / "schedstat");
    double one = 0;
    if (f >> one) ns += one;
  }
  return ns / 1e6;
}

double self_ms() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

}  // namespace

int main(int argc, char** argv) {
  const long messages = argc > 1 ? std::atol(argv[1]) : 20000;
  const int reps = argc > 2 ? std::atoi(argv[2]) : 200;
  const std::string bins[2] = {argc > 3 ? argv[3] : MIRVAKD_BIN_PATH, argc > 4 ? argv[4] : MIRVAKD_BIN_PATH};
  const std::string password = "bench-password-1";
  const std::string user = "user0@bench.example";
  const std::string using_ = R"("using":["urn:ietf:params:jmap:core","urn:ietf:params:jmap:mail"])";
  const fs::path dir = fs::temp_directory_path() / ("mirvak-bench-jmap-whole-ab-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  if (run(MIRVAK_SEED_BIN_PATH,
          {"--tenant", "Bench", "--domain", "bench.example", "--mailboxes", "1", "--msgs-per-mailbox",
           std::to_string(messages), "--bytes-per-mailbox", std::to_string(messages * 1500)},
          {"MIRVAK_DATA_DIR=" + (dir / "data0").string(), "MIRVAK_SEED_PASSWORD=" + password},
          (dir / "seed.err").string()) != 0) {
    std::printf("mirvak-seed failed (see %s)\n", (dir / "seed.err").c_str());
    return 1;
  }
  fs::copy(dir / "data0", dir / "data1", fs::copy_options::recursive);
  Side sides[2];
  auto stop_all = [&] {
    for (auto& s : sides)
      if (s.pid > 0) stop(s.pid);
  };
  for (int s = 0; s < 2; ++s) {
    const int imap_port = free_port(), jmap_port = free_port();
    Side& side = sides[s];
    side.pid = spawn(bins[s], {},
                     free_listeners({"MIRVAK_DATA_DIR=" + (dir / ("data" + std::to_string(s))).string(),
                                     "MIRVAK_IMAP_ADDR=127.0.0.1:" + std::to_string(imap_port),
                                     "MIRVAK_JMAP_ADDR=127.0.0.1:" + std::to_string(jmap_port), "MIRVAK_LOG=warn",
                                     "MIRVAK_MBOX_COUNT=on", "NO_COLOR=1"}),
                     (dir / ("mirvakd" + std::to_string(s) + ".err")).string());
    if (!wait_for_port(imap_port) || !wait_for_port(jmap_port)) {
      std::printf("mirvakd %s did not listen (see %s)\n", bins[s].c_str(), dir.c_str());
      stop_all();
      return 1;
    }
    side.imap.connect_to(imap_port);
    side.imap.cmd("a", "LOGIN " + user + " " + password);
    std::string selected;
    side.imap.reply("b", (side.imap.send_cmd("b", "SELECT INBOX"), &selected));
    long exists = 0;
    if (auto e = selected.find(" EXISTS"); e != std::string::npos)
      exists = std::atol(selected.c_str() + selected.rfind("* ", e) + 2);
    side.jmap.c.greeting = false;
    side.jmap.c.connect_to(jmap_port);
    side.jmap.auth = mirvak::core::base64_encode(user + ":" + password);
    std::string inbox;
    if (const std::string body = side.jmap.post("{" + using_ + R"(,"methodCalls":[["Mailbox/get",{"accountId":")" +
                                                user + R"(","properties":["role"]},"m"]]})");
        !body.empty()) {
      const json::value got = json::parse(body);
      for (const auto& m : got.at("methodResponses").as_array()[0].as_array()[1].at("list").as_array())
        if (m.at("role").is_string() && m.at("role").as_string() == "inbox") inbox = m.at("id").as_string();
    }
    const std::string listed = side.jmap.post("{" + using_ + R"(,"methodCalls":[["Email/query",{"accountId":")" +
                                              user + R"(","filter":{"inMailbox":")" + inbox +
                                              R"("},"position":0,"limit":500},"q"]]})");
    if (inbox.empty() || listed.empty()) {
      std::printf("the INBOX or its messages could not be listed over JMAP\n");
      stop_all();
      return 1;
    }
    std::string ids, uids;
    long i = 0;
    // The query lists the newest first; the seeded UIDs run 1..EXISTS.
    const json::value page = json::parse(listed);
    for (const auto& id : page.at("methodResponses").as_array()[0].as_array()[1].at("ids").as_array()) {
      ids += std::string(ids.empty() ? "" : ",") + "\"" + std::string(id.as_string()) + "\"";
      uids += std::string(uids.empty() ? "" : ",") + std::to_string(exists - i++);
    }
    side.get = "{" + using_ + R"(,"methodCalls":[["Email/get",{"accountId":")" + user + R"(","ids":[)" + ids +
               R"(],"properties":["id","bodyValues"],"fetchAllBodyValues":true},"g"]]})";
    side.fetch = "UID FETCH " + uids + " (UID BODY.PEEK[])";
  }
  auto jmap_whole = [&](Side& s) { return answers_call(s.jmap.post(s.get, kAnswerHead), "Email/get"); };
  auto imap_whole = [&](Side& s) {
    s.imap.send_cmd("w", s.fetch);
    return s.imap.reply("w", nullptr).first.find("OK") != std::string::npos;
  };
  int failures = 0;
  for (auto& s : sides)
    for (int k = 0; k < 5; ++k) failures += !jmap_whole(s) + !imap_whole(s);
  for (int r = 0; r < reps; ++r)
    for (int k = 0; k < 4; ++k) {
      const int step = (k + r) % 4;
      Side& s = sides[step / 2];
      const bool jmap_side = (step % 2 == 0) == (r % 2 == 0);
      const auto t = Clock::now();
      const bool ok = jmap_side ? jmap_whole(s) : imap_whole(s);
      (jmap_side ? s.jt : s.it).push_back(ms_since(t));
      failures += !ok;
    }
  const double aj = median(sides[0].jt), ai = median(sides[0].it), bj = median(sides[1].jt),
               bi = median(sides[1].it);
  std::printf("%ld msgs  500 whole, medians of %d: A JMAP %.3f ms IMAP %.3f ms x%.3f | B JMAP %.3f ms IMAP %.3f ms "
              "x%.3f | JMAP B/A x%.3f  IMAP B/A x%.3f\n",
              messages, reps, aj, ai, aj / ai, bj, bi, bj / bi, bj / aj, bi / ai);
  const int block = std::max(20, reps / 2);
  for (int s = 0; s < 2; ++s)
    for (const bool jmap_side : {true, false}) {
      const double d0 = daemon_ms(sides[s].pid), c0 = self_ms();
      const auto t = Clock::now();
      for (int k = 0; k < block; ++k) failures += !(jmap_side ? jmap_whole(sides[s]) : imap_whole(sides[s]));
      const double elapsed = ms_since(t) / block, daemon = (daemon_ms(sides[s].pid) - d0) / block,
                   client = (self_ms() - c0) / block;
      std::printf("  %c %s: %.3f ms a request, daemon CPU %.3f ms, client CPU %.3f ms, idle of 3 cores %.3f ms\n",
                  s ? 'B' : 'A', jmap_side ? "JMAP" : "IMAP", elapsed, daemon, client, 3 * elapsed - daemon - client);
    }
  stop_all();
  fs::remove_all(dir);
  if (failures) std::printf("%d requests failed\n", failures);
  return failures == 0 ? 0 : 1;
}
