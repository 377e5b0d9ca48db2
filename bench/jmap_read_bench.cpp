// mirvak_bench_jmap_read: JMAP reads beside the same reads over IMAP, on
// one built mirvakd (mailbox counters trusted, MIRVAK_MBOX_COUNT=on, as
// recommended for large mailboxes) over one mailbox the built
// mirvak-seed fills, for each mailbox size given:
//
//   newest N         Email/query (inMailbox INBOX, pages of 500) + Email/get
//                    (id, subject, from, receivedAt, keywords, size) of the
//                    newest N messages, 8 pairs a POST on one kept
//                    connection; beside FETCH of the same messages (UID
//                    ENVELOPE FLAGS INTERNALDATE RFC822.SIZE) on a selected
//                    connection
//   newest N sorted  the same with sort receivedAt descending; beside UID
//                    SORT (REVERSE ARRIVAL) and UID FETCH of its first N
//                    (the general query path refuses mailboxes of more than
//                    20,000 messages: that row is then reported refused)
//   first sorted     after each of REPS restarts of the daemon, its first
//                    Email/query (no sort; sort receivedAt or size,
//                    descending; from or subject, ascending; limit 500) +
//                    Email/get, then a warm one, each on a daemon started
//                    for it; beside the first and a warm UID SORT + UID
//                    FETCH of the same 500 (no sort: FETCH of the newest
//                    500)
//   500 whole        Email/get of the newest 500 with bodyValues
//                    (fetchAllBodyValues); beside UID FETCH BODY.PEEK[] of
//                    the same 500
//
// The JMAP and IMAP rows run interleaved, REPS times each, and the medians
// and their ratio (JMAP / IMAP) are printed. Before timing, the answers are
// checked equal: the same messages in the same order, and the same size,
// flags, Subject and From address (and each message's text in its bytes).
//
// With MIRVAK_BENCH_BASE_MIRVAKD set to another build's mirvakd, each
// round of the first rows also runs them on that daemon over the same
// store, interleaved ("(base)" rows): a build beside the one before it.
//
// Usage: mirvak_bench_jmap_read [sizes (default 100000,20000)] [reps (default 5)] [N (default 10000)] [directory]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "core/bytes.hpp"
#include "daemon.hpp"
#include "line_client.hpp"

namespace {

using namespace mirvak::bench;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// What both protocols say of one message.
struct Seen {
  std::uint64_t uid = 0;
  std::uint64_t size = 0;
  std::string flags;    // sorted, space separated, as IMAP flags
  std::string subject;  // as the envelope carries it (ASCII seed mail)
  std::string from;     // the first From address
  bool operator==(const Seen&) const = default;
};

// One IMAP string of an envelope: NIL (empty), a quoted string or a literal.
std::string nstring(std::string_view s, std::size_t& at) {
  while (at < s.size() && s[at] == ' ') ++at;
  if (s.substr(at, 3) == "NIL") {
    at += 3;
    return {};
  }
  std::string out;
  if (at < s.size() && s[at] == '{') {
    auto close = s.find("}\r\n", at);
    std::size_t n = std::strtoull(std::string(s.substr(at + 1, close - at - 1)).c_str(), nullptr, 10);
    out = std::string(s.substr(close + 3, n));
    at = close + 3 + n;
    return out;
  }
  ++at;  // the opening quote
  while (at < s.size() && s[at] != '"') {
    if (s[at] == '\\') ++at;
    out += s[at++];
  }
  ++at;
  return out;
}

std::string sorted_flags(std::string text) {
  std::vector<std::string> words;
  for (std::size_t at = 0; at < text.size();) {
    auto sp = text.find(' ', at);
    if (sp == std::string::npos) sp = text.size();
    if (sp > at) words.push_back(text.substr(at, sp - at));
    at = sp + 1;
  }
  std::sort(words.begin(), words.end());
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

std::uint64_t number_after(std::string_view s, std::string_view label) {
  auto at = s.find(label);
  return at == std::string_view::npos ? 0 : std::strtoull(std::string(s.substr(at + label.size(), 24)).c_str(), nullptr, 10);
}

// The messages of FETCH (UID ENVELOPE FLAGS INTERNALDATE RFC822.SIZE)
// responses, in response order.
std::vector<Seen> imap_seen(const std::string& text) {
  std::vector<Seen> out;
  for (std::size_t at = text.find("* "); at != std::string::npos; at = text.find("\r\n* ", at)) {
    const std::size_t end = text.find("\r\n* ", at + 2);
    const std::string_view one = std::string_view(text).substr(at, end == std::string::npos ? text.size() - at : end - at);
    at += 2;
    if (one.find(" FETCH (") == std::string_view::npos) continue;
    Seen s;
    s.uid = number_after(one, "UID ");
    s.size = number_after(one, "RFC822.SIZE ");
    auto f = one.find("FLAGS (");
    s.flags = sorted_flags(std::string(one.substr(f + 7, one.find(')', f) - f - 7)));
    auto e = one.find("ENVELOPE (");
    std::size_t pos = e + 10;
    nstring(one, pos);  // date
    s.subject = nstring(one, pos);
    while (pos < one.size() && one[pos] == ' ') ++pos;
    if (one.substr(pos, 2) == "((") {
      pos += 2;
      nstring(one, pos);  // name
      nstring(one, pos);  // route
      const std::string mailbox = nstring(one, pos);
      s.from = mailbox + "@" + nstring(one, pos);
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::string flag_of(std::string_view keyword) {
  if (keyword == "$seen") return "\\Seen";
  if (keyword == "$flagged") return "\\Flagged";
  if (keyword == "$draft") return "\\Draft";
  if (keyword == "$answered") return "\\Answered";
  return std::string(keyword);
}

// Email ids are opaque: the UID of each is learnt once, from the unsorted
// newest-first query of the seeded mailbox (its UIDs run 1..EXISTS).
std::map<std::string, std::uint64_t, std::less<>> uid_by_id;
std::uint64_t uid_of(std::string_view id) {
  auto it = uid_by_id.find(id);
  return it == uid_by_id.end() ? 0 : it->second;
}

// Seconds since 1970 of an INTERNALDATE text ("28-Dec-2026 08:29:40 +0000").
std::int64_t internal_date(std::string_view text) {
  static const char* kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  int day = 0, year = 0, hh = 0, mm = 0, ss = 0, zone = 0;
  char mon[4] = {};
  if (std::sscanf(std::string(text).c_str(), " %d-%3s-%d %d:%d:%d %d", &day, mon, &year, &hh, &mm, &ss, &zone) != 7)
    return 0;
  const char* m = std::strstr(kMonths, mon);
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = m ? static_cast<int>((m - kMonths) / 3) : 0;
  t.tm_mday = day;
  t.tm_hour = hh;
  t.tm_min = mm;
  t.tm_sec = ss;
  const int offset = (zone / 100) * 3600 + (zone % 100) * 60;
  return static_cast<std::int64_t>(::timegm(&t)) - offset;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::vector<long> sizes;
  {
    std::string list = argc > 1 ? argv[1] : "100000,20000";
    for (std::size_t at = 0; at < list.size();) {
      auto comma = list.find(',', at);
      sizes.push_back(std::atol(list.substr(at, comma - at).c_str()));
      at = comma == std::string::npos ? list.size() : comma + 1;
    }
  }
  const int reps = argc > 2 ? std::atoi(argv[2]) : 5;
  const long wanted = argc > 3 ? std::atol(argv[3]) : 10000;
  const fs::path base = argc > 4 ? fs::path(argv[4]) : fs::temp_directory_path();
  const std::string password = "bench-password-1";
  const std::string user = "user0@bench.example";
  const std::string using_ = R"("using":["urn:ietf:params:jmap:core","urn:ietf:params:jmap:mail"])";
  int failures = 0;

  for (long messages : sizes) {
    const long n = std::min(wanted, messages);
    const fs::path dir = base / ("mirvak-bench-jmap-read-" + std::to_string(::getpid()) + "-" + std::to_string(messages));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string data = (dir / "data").string();
    auto t0 = Clock::now();
    if (run(MIRVAK_SEED_BIN_PATH,
            {"--tenant", "Bench", "--domain", "bench.example", "--mailboxes", "1", "--msgs-per-mailbox",
             std::to_string(messages), "--bytes-per-mailbox", std::to_string(messages * 1500)},
            {"MIRVAK_DATA_DIR=" + data, "MIRVAK_SEED_PASSWORD=" + password}, (dir / "seed.err").string()) != 0) {
      std::printf("mirvak-seed failed (see %s)\n", (dir / "seed.err").c_str());
      return 1;
    }
    std::printf("seeded %ld messages in %.2f s\n", messages, seconds_since(t0));
    const int imap_port = free_port();
    const int jmap_port = free_port();
    pid_t daemon = spawn(MIRVAKD_BIN_PATH, {},
                         free_listeners({"MIRVAK_DATA_DIR=" + data, "MIRVAK_IMAP_ADDR=127.0.0.1:" + std::to_string(imap_port),
                                         "MIRVAK_JMAP_ADDR=127.0.0.1:" + std::to_string(jmap_port), "MIRVAK_LOG=warn",
                                         "MIRVAK_MBOX_COUNT=on", "NO_COLOR=1"}),
                         (dir / "mirvakd.err").string());
    if (!wait_for_port(imap_port) || !wait_for_port(jmap_port)) {
      std::printf("mirvakd did not listen (see %s)\n", (dir / "mirvakd.err").c_str());
      stop(daemon);
      return 1;
    }
    LineClient imap;
    imap.connect_to(imap_port);
    imap.cmd("a", "LOGIN " + user + " " + password);
    std::string selected;
    imap.reply("b", (imap.send_cmd("b", "SELECT INBOX"), &selected));
    long exists = 0;
    if (auto e = selected.find(" EXISTS"); e != std::string::npos)
      exists = std::atol(selected.c_str() + selected.rfind("* ", e) + 2);
    JmapClient jmap;
    jmap.c.greeting = false;
    jmap.c.connect_to(jmap_port);
    jmap.auth = mirvak::core::base64_encode(user + ":" + password);

    // The INBOX's Mailbox id, and the id of each of the newest messages.
    std::string inbox;
    {
      const std::string body = jmap.post("{" + using_ + R"(,"methodCalls":[["Mailbox/get",{"accountId":")" + user +
                                         R"(","properties":["role"]},"m"]]})");
      const json::value got = body.empty() ? json::value() : json::parse(body);
      if (!body.empty())
        for (const auto& m : got.at("methodResponses").as_array()[0].as_array()[1].at("list").as_array())
          if (m.at("role").is_string() && m.at("role").as_string() == "inbox") inbox = m.at("id").as_string();
    }
    std::vector<std::string> newest_ids;
    uid_by_id.clear();
    for (long pos = 0; !inbox.empty() && pos < std::max(n, std::min(500L, messages)); pos += 500) {
      const std::string body = jmap.post("{" + using_ + R"(,"methodCalls":[["Email/query",{"accountId":")" + user +
                                         R"(","filter":{"inMailbox":")" + inbox + R"("},"position":)" +
                                         std::to_string(pos) + R"(,"limit":500},"q"]]})");
      if (body.empty()) break;
      const json::value got = json::parse(body);
      for (const auto& id : got.at("methodResponses").as_array()[0].as_array()[1].at("ids").as_array()) {
        uid_by_id.emplace(std::string(id.as_string()), static_cast<std::uint64_t>(exists) - newest_ids.size());
        newest_ids.emplace_back(id.as_string());
      }
    }
    if (inbox.empty() || newest_ids.empty()) {
      std::printf("the INBOX or its messages could not be listed over JMAP\n");
      stop(daemon);
      return 1;
    }

    // The JMAP chain over the newest n; its Emails in result order.
    auto jmap_chain = [&](bool sorted, std::vector<Seen>* seen) -> bool {
      for (long start = 0; start < n; start += 4000) {
        std::string calls;
        int k = 0;
        for (long pos = start; pos < std::min(start + 4000, n); pos += 500, ++k) {
          if (!calls.empty()) calls += ',';
          calls += R"(["Email/query",{"accountId":")" + user + R"(","filter":{"inMailbox":")" + inbox + R"("},)" +
                   (sorted ? R"("sort":[{"property":"receivedAt","isAscending":false}],)" : "") +
                   "\"position\":" + std::to_string(pos) + ",\"limit\":" + std::to_string(std::min(500L, n - pos)) +
                   "},\"q" + std::to_string(k) + "\"],";
          calls += R"(["Email/get",{"accountId":")" + user + R"(","#ids":{"resultOf":"q)" + std::to_string(k) +
                   R"(","name":"Email/query","path":"/ids"},"properties":["id","subject","from","receivedAt","keywords","size"]},"g)" +
                   std::to_string(k) + "\"]";
        }
        const std::string body = jmap.post("{" + using_ + ",\"methodCalls\":[" + calls + "]}");
        if (body.empty() || (!seen && body.find("[\"error\"") != std::string::npos)) return false;
        if (!seen) continue;
        const json::value v = json::parse(body);
        for (const auto& r : v.at("methodResponses").as_array()) {
          if (r.as_array()[0] == "error") return false;
          if (r.as_array()[0] != "Email/get") continue;
          for (const auto& e : r.as_array()[1].at("list").as_array()) {
            Seen s;
            s.uid = uid_of(e.at("id").as_string());
            s.size = e.at("size").to_number<std::uint64_t>();
            std::string flags;
            for (const auto& kw : e.at("keywords").as_object()) flags += flag_of(kw.key()) + " ";
            s.flags = sorted_flags(flags);
            if (e.at("subject").is_string()) s.subject = e.at("subject").as_string();
            const auto& from = e.at("from");
            if (from.is_array() && !from.as_array().empty()) s.from = from.as_array()[0].at("email").as_string();
            seen->push_back(std::move(s));
          }
        }
      }
      return true;
    };
    // The IMAP side: the newest n by FETCH, or by SORT then UID FETCH.
    std::vector<std::uint64_t> sorted_uids;
    auto imap_chain = [&](bool sorted, std::vector<Seen>* seen) -> bool {
      std::string text;
      std::string* into = seen ? &text : nullptr;
      std::pair<std::string, std::size_t> r;
      if (!sorted) {
        imap.send_cmd("f", "FETCH " + std::to_string(exists - n + 1) + ":" + std::to_string(exists) +
                               " (UID ENVELOPE FLAGS INTERNALDATE RFC822.SIZE)");
        r = imap.reply("f", into);
      } else {
        std::string order;
        imap.send_cmd("s", "UID SORT (REVERSE ARRIVAL) UTF-8 ALL");
        if (imap.reply("s", &order).first.find("OK") == std::string::npos) return false;
        std::string set;
        long taken = 0;
        sorted_uids.clear();
        for (std::size_t at = order.find("SORT") + 4; at < order.size() && taken < n;) {
          while (at < order.size() && order[at] == ' ') ++at;
          char* end = nullptr;
          const auto uid = std::strtoull(order.c_str() + at, &end, 10);
          if (end == order.c_str() + at) break;
          at = static_cast<std::size_t>(end - order.c_str());
          sorted_uids.push_back(uid);
          set += (set.empty() ? "" : ",") + std::to_string(uid);
          ++taken;
        }
        imap.send_cmd("u", "UID FETCH " + set + " (UID ENVELOPE FLAGS INTERNALDATE RFC822.SIZE)");
        r = imap.reply("u", into);
      }
      if (r.first.find("OK") == std::string::npos) return false;
      if (seen) {
        *seen = imap_seen(text);
        if (!sorted) {
          std::reverse(seen->begin(), seen->end());
        } else {
          std::map<std::uint64_t, Seen> by_uid;
          for (auto& s : *seen) by_uid[s.uid] = s;
          seen->clear();
          for (auto u : sorted_uids) seen->push_back(by_uid[u]);
        }
      }
      return true;
    };
    // 500 whole messages: the newest 500.
    const long whole = std::min(500L, messages);
    std::string whole_ids, whole_uids;
    for (long i = 0; i < whole; ++i) {
      const long uid = exists - i;  // seeded UIDs run 1..exists
      whole_ids += std::string(whole_ids.empty() ? "" : ",") + "\"" + newest_ids.at(i) + "\"";
      whole_uids += std::string(whole_uids.empty() ? "" : ",") + std::to_string(uid);
    }
    const std::string whole_get = "{" + using_ + R"(,"methodCalls":[["Email/get",{"accountId":")" + user +
                                  R"(","ids":[)" + whole_ids +
                                  R"(],"properties":["id","bodyValues"],"fetchAllBodyValues":true},"g"]]})";
    auto jmap_whole = [&](std::map<std::uint64_t, std::string>* texts) -> bool {
      // Timed, the answer is read to its end and only its opening kept, as
      // the FETCH beside it skips its literals.
      if (!texts) return answers_call(jmap.post(whole_get, kAnswerHead), "Email/get");
      const std::string body = jmap.post(whole_get);
      if (body.empty() || body.find("[\"error\"") != std::string::npos) return false;
      {
        const json::value v = json::parse(body);
        for (const auto& e : v.at("methodResponses").as_array()[0].as_array()[1].at("list").as_array()) {
          std::string all;
          for (const auto& bv : e.at("bodyValues").as_object()) all += bv.value().at("value").as_string();
          (*texts)[uid_of(e.at("id").as_string())] = all;
        }
      }
      return true;
    };
    auto imap_whole = [&](std::map<std::uint64_t, std::string>* raws) -> bool {
      std::string text;
      imap.send_cmd("w", "UID FETCH " + whole_uids + " (UID BODY.PEEK[])");
      auto r = imap.reply("w", raws ? &text : nullptr);
      if (r.first.find("OK") == std::string::npos) return false;
      if (raws)
        for (std::size_t at = text.find("* "); at != std::string::npos; at = text.find("\r\n* ", at + 2)) {
          const auto uid = number_after(std::string_view(text).substr(at, 64), "UID ");
          const auto end = text.find("\r\n* ", at + 2);
          (*raws)[uid] = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        }
      return true;
    };

    // The answers, checked equal before anything is timed.
    struct Row {
      std::string name;
      std::function<bool()> jmap, imap;
      bool refused = false;
      std::vector<double> jt, it;
    };
    std::vector<Row> rows;
    // The order a receivedAt-descending query gives, from IMAP's arrival
    // times: newest first, then the higher UID first (IMAP's SORT breaks
    // ties the other way, by ascending sequence number).
    std::vector<Seen> by_date;
    {
      std::string text;
      imap.send_cmd("d", "FETCH 1:* (UID ENVELOPE FLAGS INTERNALDATE RFC822.SIZE)");
      imap.reply("d", &text);
      std::vector<std::pair<std::int64_t, Seen>> dated;
      const auto all = imap_seen(text);
      std::size_t at = 0;
      for (const auto& s : all) {
        at = text.find("INTERNALDATE \"", at);
        dated.emplace_back(at == std::string::npos ? 0 : internal_date(std::string_view(text).substr(at + 14, 40)), s);
        if (at != std::string::npos) ++at;
      }
      std::stable_sort(dated.begin(), dated.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second.uid > b.second.uid;
      });
      for (long i = 0; i < n && i < static_cast<long>(dated.size()); ++i) by_date.push_back(dated[i].second);
    }
    for (bool sorted : {false, true}) {
      std::vector<Seen> a, b;
      const std::string name = "newest " + std::to_string(n) + (sorted ? " sorted" : "");
      const bool jok = jmap_chain(sorted, &a);
      if (!imap_chain(sorted, &b)) {
        std::printf("%7ld msgs  %-22s IMAP failed\n", messages, name.c_str());
        ++failures;
        continue;
      }
      if (!jok) {
        std::printf("%7ld msgs  %-22s JMAP refused (the query examines more than 20,000 messages)\n", messages,
                    name.c_str());
        continue;
      }
      if (sorted) b = by_date;
      if (a != b) {
        std::size_t i = 0;
        while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
        std::printf("%7ld msgs  %-22s ANSWERS DIFFER at %zu of %zu/%zu (uid %llu/%llu)\n", messages, name.c_str(), i,
                    a.size(), b.size(), i < a.size() ? (unsigned long long)a[i].uid : 0ULL,
                    i < b.size() ? (unsigned long long)b[i].uid : 0ULL);
        ++failures;
        continue;
      }
      rows.push_back({name, [&, sorted] { return jmap_chain(sorted, nullptr); },
                      [&, sorted] { return imap_chain(sorted, nullptr); }, false, {}, {}});
    }
    {
      std::map<std::uint64_t, std::string> texts, raws;
      bool same = jmap_whole(&texts) && imap_whole(&raws) && texts.size() == static_cast<std::size_t>(whole) &&
                  raws.size() == texts.size();
      for (const auto& [uid, t] : texts) {
        // The seeded text parts are 7-bit: the value stands in the bytes.
        const std::string probe = t.substr(0, std::min<std::size_t>(t.size(), 60));
        same = same && raws.count(uid) && raws[uid].find(probe) != std::string::npos;
      }
      if (!same) {
        std::printf("%7ld msgs  %-22s ANSWERS DIFFER\n", messages, "500 whole");
        ++failures;
      } else {
        rows.push_back({std::to_string(whole) + " whole (bodyValues)", [&] { return jmap_whole(nullptr); },
                        [&] { return imap_whole(nullptr); }, false, {}, {}});
      }
    }
    // Interleaved: each repetition times every row's two sides, alternating
    // which goes first.
    for (int rep = 0; rep < reps; ++rep)
      for (auto& row : rows) {
        for (int side = 0; side < 2; ++side) {
          const bool jmap_side = (side == 0) == (rep % 2 == 0);
          auto t = Clock::now();
          const bool ok = jmap_side ? row.jmap() : row.imap();
          (jmap_side ? row.jt : row.it).push_back(seconds_since(t));
          if (!ok) ++failures;
        }
      }
    for (const auto& row : rows) {
      const double j = median(row.jt), i = median(row.it);
      std::printf("%7ld msgs  %-24s JMAP %8.4f s  IMAP %8.4f s  JMAP/IMAP x%.2f  (medians of %d)\n", messages,
                  row.name.c_str(), j, i, i > 0 ? j / i : 0, reps);
    }
    std::fflush(stdout);

    // The first sorted Request of a daemon's life beside its warm ones, and
    // beside the first IMAP SORT + FETCH of the same 500 (which fills IMAP's
    // sort keys): `reps` rounds, each a restart of the daemon for each of
    // the unsorted query and the sorts (so that neither side's first sort
    // finds the keys another sort read), the side that goes first
    // alternating.
    const long first_n = std::min(500L, messages);
    struct FirstRow {
      std::string jmap_key, imap_key;
      std::vector<double> jf, jw, imf, imw;
      bool refused = false;
      bool base = false;  // on MIRVAK_BENCH_BASE_MIRVAKD
    };
    std::vector<FirstRow> firsts{{"", "", {}, {}, {}, {}, false},
                                 {"receivedAt", "REVERSE ARRIVAL", {}, {}, {}, {}, false},
                                 {"size", "REVERSE SIZE", {}, {}, {}, {}, false},
                                 {"from", "FROM", {}, {}, {}, {}, false},
                                 {"subject", "SUBJECT", {}, {}, {}, {}, false}};
    const char* base_daemon = std::getenv("MIRVAK_BENCH_BASE_MIRVAKD");
    if (base_daemon && *base_daemon) {
      const std::size_t own = firsts.size();
      for (std::size_t i = 0; i < own; ++i) {
        FirstRow b{firsts[i].jmap_key, firsts[i].imap_key, {}, {}, {}, {}, false, true};
        firsts.push_back(std::move(b));
      }
    }
    const auto sorted_request = [&](const std::string& key) {
      const std::string sort =
          key.empty() ? std::string() : R"(,"sort":[{"property":")" + key + R"(","isAscending":)" +
                                            (key == "from" || key == "subject" ? "true" : "false") + "}]";
      return "{" + using_ + R"(,"methodCalls":[["Email/query",{"accountId":")" + user + R"(","filter":{"inMailbox":")" +
             inbox + R"("})" + sort + R"(,"limit":)" +
             std::to_string(first_n) + R"(},"q"],["Email/get",{"accountId":")" + user +
             R"(","#ids":{"resultOf":"q","name":"Email/query","path":"/ids"},"properties":["id","subject","from","receivedAt","keywords","size"]},"g"]]})";
    };
    const auto imap_sorted = [&](LineClient& imap, const std::string& key) -> bool {
      if (key.empty()) {
        // No sort: the newest first_n by sequence number.
        imap.send_cmd("u", "FETCH " + std::to_string(std::max(1L, exists - first_n + 1)) + ":" +
                               std::to_string(exists) + " (UID ENVELOPE FLAGS INTERNALDATE RFC822.SIZE)");
        return imap.reply("u", nullptr).first.find("OK") != std::string::npos;
      }
      std::string order;
      imap.send_cmd("s", "UID SORT (" + key + ") UTF-8 ALL");
      if (imap.reply("s", &order).first.find("OK") == std::string::npos) return false;
      std::string set;
      long taken = 0;
      for (std::size_t at = order.find("SORT") + 4; at < order.size() && taken < first_n; ++taken) {
        while (at < order.size() && order[at] == ' ') ++at;
        char* end = nullptr;
        const auto uid = std::strtoull(order.c_str() + at, &end, 10);
        if (end == order.c_str() + at) break;
        at = static_cast<std::size_t>(end - order.c_str());
        set += (set.empty() ? "" : ",") + std::to_string(uid);
      }
      imap.send_cmd("u", "UID FETCH " + set + " (UID ENVELOPE FLAGS INTERNALDATE RFC822.SIZE)");
      return imap.reply("u", nullptr).first.find("OK") != std::string::npos;
    };
    for (int rep = 0; rep < reps && failures == 0; ++rep)
    for (auto& f : firsts) {
      stop(daemon);
      daemon = spawn(f.base ? base_daemon : MIRVAKD_BIN_PATH, {},
                     free_listeners({"MIRVAK_DATA_DIR=" + data, "MIRVAK_IMAP_ADDR=127.0.0.1:" + std::to_string(imap_port),
                                     "MIRVAK_JMAP_ADDR=127.0.0.1:" + std::to_string(jmap_port), "MIRVAK_LOG=warn",
                                     "MIRVAK_MBOX_COUNT=on", "NO_COLOR=1"}),
                     (dir / "mirvakd.err").string());
      if (!wait_for_port(imap_port) || !wait_for_port(jmap_port)) {
        std::printf("mirvakd did not listen again (see %s)\n", (dir / "mirvakd.err").c_str());
        ++failures;
        break;
      }
      LineClient imap2;
      imap2.connect_to(imap_port);
      LineClient& imap = imap2;
      imap.cmd("a", "LOGIN " + user + " " + password);
      imap.reply("b", (imap.send_cmd("b", "SELECT INBOX"), nullptr));
      JmapClient jmap2;
      JmapClient& jmap = jmap2;
      jmap.c.greeting = false;
      jmap.c.connect_to(jmap_port);
      jmap.auth = mirvak::core::base64_encode(user + ":" + password);
      // The login's own first cost kept out of the timed Requests.
      jmap.post("{" + using_ + R"(,"methodCalls":[["Mailbox/get",{"accountId":")" + user +
                R"(","properties":["role"]},"m"]]})");
      {
        const std::string request = sorted_request(f.jmap_key);
        const auto time_jmap = [&] {
          auto t = Clock::now();
          const bool ok = answers_call(jmap.post(request, kAnswerHead), "Email/query");
          return ok ? seconds_since(t) : -1.0;
        };
        const auto time_imap = [&] {
          auto t = Clock::now();
          const bool ok = imap_sorted(imap, f.imap_key);
          return ok ? seconds_since(t) : -1.0;
        };
        double jf, imf;
        if (rep % 2 == 0) {
          jf = time_jmap();
          imf = time_imap();
        } else {
          imf = time_imap();
          jf = time_jmap();
        }
        const double jw = time_jmap(), imw = time_imap();
        if (jf < 0 || jw < 0) f.refused = true;
        if (imf < 0 || imw < 0) ++failures;
        f.jf.push_back(jf), f.jw.push_back(jw), f.imf.push_back(imf), f.imw.push_back(imw);
      }
    }
    for (const auto& f : firsts) {
      if (f.jf.empty()) continue;
      const std::string name = (f.jmap_key.empty() ? std::string("first unsorted") : "first sorted " + f.jmap_key) +
                               (f.base ? " (base)" : "");
      if (f.refused) {
        std::printf("%7ld msgs  %-24s JMAP refused\n", messages, name.c_str());
        continue;
      }
      const double jf = median(f.jf), jw = median(f.jw), imf = median(f.imf), imw = median(f.imw);
      std::printf("%7ld msgs  %-24s JMAP first %8.4f s warm %8.4f s (+%.1f ms)  IMAP SORT+FETCH first %8.4f s warm "
                  "%8.4f s  first JMAP/IMAP x%.2f  (medians of %zu restarts, %ld messages)\n",
                  messages, name.c_str(), jf, jw, (jf - jw) * 1000, imf, imw, imf > 0 ? jf / imf : 0, f.jf.size(),
                  first_n);
    }
    std::fflush(stdout);
    stop(daemon);
    fs::remove_all(dir);
  }
  return failures == 0 ? 0 : 1;
}
