// DNS requests as mirvak-dnsd reads them (dns/wire.hpp, dns/server.hpp):
// every header, count, length, label and compression pointer of outside
// input, and the EDNS record with its options.
//
// The first input octet picks UDP (even) or TCP (odd); the rest is the
// message. The server answers from one signed zone.
//
// Properties: no crash, hang or unbounded work; a response, when there is
// one, carries the request's ID, reads back as a well-formed message with the
// request's first question alone (FORMERR when the request has several and a
// served opcode, NOTIMP for another opcode), has
// QR set, fits 512 octets over UDP without EDNS and 1232 with it, and fits a
// TCP length prefix.
#include "fuzz_check.hpp"

#include <algorithm>

#include "dns/dnssec.hpp"
#include "dns/generate.hpp"
#include "dns/server.hpp"
#include "dns/wire.hpp"

using namespace mirvak::dns;

namespace {

DnsServer& server() {
  static DnsServer s = [] {
    ZoneCache cache;
    MailPlane p;
    p.mail_host = Name{"mail.ex.org"};
    p.name_servers = {Name{"ns1.ex.org"}};
    p.hostmaster = "h@ex.org";
    p.dmarc_rua = "d@ex.org";
    p.dkim = {{"k", std::string(600, 'p')}};
    Zone z = generate::generate_zone("ex.org", p);
    z.push(Name{"sub.ex.org"}, 60, Rdata::Ns{Name{"ns.sub.ex.org"}});
    z.push(Name{"alias.ex.org"}, 60, Rdata::Cname{Name{"alias.ex.org"}});
    auto key = RingSigner::generate();
    cache.put(*sign_zone_with(z, *key->signer, *key->signer, {}, 1, 2));
    return DnsServer(cache, Rrl(4294967295u, 4294967295u, 0));
  }();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool udp = (data[0] & 1) == 0;
  const std::string_view msg = mirvak::fuzz::as_text(data + 1, size - 1);
  const auto req = wire::parse_request(msg);
  const auto out = server().respond(msg, std::string("\x7f\0\0\x01", 4), udp);
  if (!out) return 0;
  FUZZ_CHECK(req.has_value());
  FUZZ_CHECK(out->size() >= 12 && out->size() <= 65535);
  FUZZ_CHECK(out->substr(0, 2) == msg.substr(0, 2));
  FUZZ_CHECK(static_cast<unsigned char>((*out)[2]) & 0x80);
  if (udp) FUZZ_CHECK(out->size() <= (req->has_opt ? 1232u : 512u));
  const auto back = wire::parse_request(*out);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(back->questions.size() == std::min<std::size_t>(req->questions.size(), 1));
  if (!back->questions.empty()) FUZZ_CHECK(back->questions[0].wire_name == req->questions[0].wire_name);
  // Several questions are a format error, once the opcode is one served
  // (another opcode is answered "not implemented" first).
  if (req->questions.size() > 1) FUZZ_CHECK((static_cast<unsigned char>((*out)[3]) & 0x0f) == (req->opcode == 0 ? 1 : 4));
  return 0;
}
