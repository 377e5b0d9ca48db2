// mirvak-test-dnszones: builds default zones of generated or named domains
// with the DNS library, signs them when asked, and writes them as a zone feed
// document, as zone files (one per zone, for nsd and the zone checkers) and
// as a list of DS records (trust anchors). The DNS tests serve the feed to
// mirvak-dnsd; the benchmark serves the zone files with nsd beside it.
//
//   mirvak-test-dnszones [--count N | --domain D ...] [--sign] [--inception T]
//                        [--expiration T] [--feed FILE] [--zonedir DIR]
//                        [--ds FILE] [--nsd-conf FILE]
//   mirvak-test-dnszones --from-feed FILE --zonedir DIR   (a feed's zones as zone files)
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "dns/dnssec.hpp"
#include "dns/feed.hpp"
#include "dns/generate.hpp"

using namespace mirvak::dns;

namespace {

std::string zone_quoted(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  do {
    if (!out.empty()) out += ' ';
    out += '"';
    for (unsigned char c : text.substr(i, 255)) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20 || c >= 0x7f) {
        char b[8];
        std::snprintf(b, sizeof b, "\\%03u", c);
        out += b;
      } else {
        out += static_cast<char>(c);
      }
    }
    out += '"';
    i += 255;
  } while (i < text.size());
  return out;
}

// Zone-file text of one record (TXT and CAA values escaped for zone files).
std::string zone_line(const Record& r) {
  std::string data;
  if (auto* t = r.rdata.get<Rdata::Txt>()) data = zone_quoted(t->text);
  else if (auto* c = r.rdata.get<Rdata::Caa>()) data = std::to_string(c->flags) + " " + c->tag + " " + zone_quoted(c->value);
  else if (auto* g = r.rdata.get<Rdata::Rrsig>()) {
    // Zone files write signature times as YYYYMMDDHHmmSS (nsd reads no other form).
    const auto stamp = [](std::uint32_t t) {
      const std::time_t tt = t;
      std::tm tm{};
      gmtime_r(&tt, &tm);
      char b[16];
      std::strftime(b, sizeof b, "%Y%m%d%H%M%S", &tm);
      return std::string(b);
    };
    data = g->type_covered + " " + std::to_string(g->algorithm) + " " + std::to_string(g->labels) + " " +
           std::to_string(g->original_ttl) + " " + stamp(g->expiration) + " " + stamp(g->inception) + " " +
           std::to_string(g->key_tag) + " " + g->signer.fqdn() + " " + dnssec::b64(g->signature);
  } else data = r.rdata.presentation();
  return r.name.fqdn() + " " + std::to_string(r.ttl) + " IN " + std::string(r.rdata.rtype()) + " " + data;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> domains;
  std::size_t count = 0;
  bool sign = false;
  const std::uint32_t now = static_cast<std::uint32_t>(std::time(nullptr));
  std::uint32_t inception = now - 3600, expiration = now + 604800;
  std::string feed_path, zonedir, ds_path, nsd_conf, from_feed;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "missing value after " << a << "\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--count") count = std::stoul(next());
    else if (a == "--domain") domains.push_back(next());
    else if (a == "--sign") sign = true;
    else if (a == "--inception") inception = static_cast<std::uint32_t>(std::stoul(next()));
    else if (a == "--expiration") expiration = static_cast<std::uint32_t>(std::stoul(next()));
    else if (a == "--feed") feed_path = next();
    else if (a == "--zonedir") zonedir = next();
    else if (a == "--ds") ds_path = next();
    else if (a == "--nsd-conf") nsd_conf = next();
    else if (a == "--from-feed") from_feed = next();
    else {
      std::cerr << "unknown argument " << a << "\n";
      return 2;
    }
  }
  if (!from_feed.empty()) {
    std::ifstream in(from_feed, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto doc = dnsfeed::parse_feed(text);
    if (!doc || zonedir.empty()) {
      std::cerr << (doc ? std::string("--from-feed needs --zonedir") : doc.error()) << "\n";
      return 1;
    }
    std::filesystem::create_directories(zonedir);
    for (const auto& z : doc->zones) {
      std::ofstream f(zonedir + "/" + z.origin.text + ".zone");
      f << "$ORIGIN " << z.origin.fqdn() << "\n";
      for (const auto& r : z.records) f << zone_line(r) << "\n";
    }
    return 0;
  }
  for (std::size_t i = 0; i < count; ++i) domains.push_back("d" + std::to_string(i) + ".bench.test");
  FeedDocument feed;
  feed.version = 1;
  feed.generated_at = now;
  std::ofstream ds_out;
  if (!ds_path.empty()) ds_out.open(ds_path);
  std::ofstream conf;
  if (!nsd_conf.empty()) conf.open(nsd_conf);
  if (!zonedir.empty()) std::filesystem::create_directories(zonedir);
  // Zones are built and signed on several threads, then written in order.
  struct Built {
    Zone zone;
    std::string ds;
    std::string error;
  };
  std::vector<Built> built(domains.size());
  const unsigned workers = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  std::vector<std::thread> pool;
  for (unsigned w = 0; w < workers; ++w)
    pool.emplace_back([&, w] {
      for (std::size_t i = w; i < domains.size(); i += workers) {
        Built& b = built[i];
        b.zone = dnsplane::managed_zone(domains[i]);
        std::get<Rdata::Soa>(b.zone.records.front().rdata.value).serial = 1;
        if (!sign) continue;
        auto ksk = RingSigner::generate(), zsk = RingSigner::generate();
        if (!ksk || !zsk) {
          b.error = "key generation failed";
          continue;
        }
        auto s = sign_zone_with(b.zone, *ksk->signer, *zsk->signer, {}, inception, expiration);
        if (!s) {
          b.error = s.error().message();
          continue;
        }
        b.zone = std::move(*s);
        auto ds = dnssec::ds_for(b.zone.origin, dnssec::dnskey(257, *ksk->signer));
        b.ds = b.zone.origin.fqdn() + " 3600 IN DS " + ds->presentation();
      }
    });
  for (auto& t : pool) t.join();
  for (auto& b : built) {
    if (!b.error.empty()) {
      std::cerr << b.zone.origin.text << ": " << b.error << "\n";
      return 1;
    }
    Zone& z = b.zone;
    if (ds_out.is_open() && !b.ds.empty()) ds_out << b.ds << "\n";
    if (!zonedir.empty()) {
      std::ofstream f(zonedir + "/" + z.origin.text + ".zone");
      f << "$ORIGIN " << z.origin.fqdn() << "\n";
      for (const auto& r : z.records) f << zone_line(r) << "\n";
    }
    if (conf.is_open()) conf << "zone:\n  name: " << z.origin.fqdn() << "\n  zonefile: " << zonedir << "/" << z.origin.text << ".zone\n";
    feed.zones.push_back(std::move(z));
  }
  if (!feed_path.empty()) std::ofstream(feed_path) << dnsfeed::write_feed(feed);
  return 0;
}
