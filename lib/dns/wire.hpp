// The DNS message codec of the server (RFC 1035, RFC 6891): reading a request
// with every length, count and compression pointer checked, and writing a
// response with name compression.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dns/model.hpp"

namespace mirvak::dns::wire {

struct Question {
  std::string wire_name;  // the name as received, uncompressed (for the echo)
  Name name;              // presentation text (\. \\ \DDD escapes), ASCII lower-cased
  std::uint16_t qtype = 0, qclass = 0;
};

struct Request {
  std::uint16_t id = 0;
  bool qr = false, rd = false, cd = false;
  std::uint8_t opcode = 0;
  std::vector<Question> questions;
  bool has_opt = false;
  std::uint16_t udp_size = 0;
  std::uint8_t edns_version = 0;
  bool do_bit = false;
  bool malformed_opt = false;  // more than one OPT, OPT not at the root, bad options
};

// Limits: names of at most 255 octets, labels of at most 63, compression
// pointers only backwards, at most 128 of them per name; every count and
// length must fit the message. Absent when the message cannot be read.
std::optional<Request> parse_request(std::string_view msg);

// The wire form of a name given as model text: labels split at unescaped
// dots, \. \\ and \DDD escapes honoured, labels with non-ASCII octets turned
// into IDNA A-labels. Absent when a label is empty (except the root) or
// longer than 63 octets, or the name exceeds 255 octets.
std::optional<std::string> encode_name(std::string_view text);

// A TXT text as its character-strings (RFC 1035 section 3.3.14): pieces of at
// most 255 octets, each after its length; an empty text is one string of
// length zero.
void append_character_strings(std::string& o, std::string_view text);

// The records of a zone encoded once, when the zone is put, for every
// answer from it: each record's owner name (uncompressed labels, once per
// owner) and type code, and the record data itself where it holds no name
// that an answer compresses or remembers for compressing (A, AAAA, TXT,
// TLSA, CAA and the DNSSEC types), without the octet string that ends it
// (a signature, key, digest or text: written from the record, not held
// twice). One entry per record, in the zone's order.
struct ZoneWire {
  enum class Form : std::uint8_t { Unwritable, Data, Names };
  struct Rec {
    std::uint32_t owner_at = 0, data_at = 0;  // positions in `octets`
    std::uint16_t data_size = 0, code = 0;
    std::uint8_t owner_size = 0;
    Form form = Form::Unwritable;  // Names: the data is written from the record at each answer
    bool tail = false;  // Data: followed by the record's last field (signature, key, digest, text)
  };
  std::string octets;
  std::vector<Rec> records;
  static ZoneWire of(const Zone& zone);
};

// A response being built: header, echoed questions, records with compressed
// owner names (and the names inside NS, CNAME, SOA and MX data).
class Response {
 public:
  explicit Response(const Request& req);
  void set_aa(bool v) { aa_ = v; }
  void set_tc(bool v) { tc_ = v; }
  void set_rcode(std::uint16_t rcode) { rcode_ = rcode; }  // extended codes go into the OPT record
  void add_opt(std::uint16_t udp_size, bool do_bit) {
    opt_ = true;
    opt_udp_ = udp_size;
    opt_do_ = do_bit;
  }
  // Adds one record to the answer (0) or authority (1) section, answer
  // records first; false when it cannot be written (a name that does not
  // encode, a DNSSEC type without a code).
  bool add(int section, const Name& owner, std::uint32_t ttl, const Rdata& rdata);
  // The same for record `index` of a zone, from its encoded form: the same
  // octets as add(section, record.name, record.ttl, record.rdata).
  bool add(int section, const Zone& zone, const ZoneWire& wire, std::uint32_t index);
  // The message; the Response is spent afterwards.
  std::string finish();

 private:
  void put_name(std::string_view wire, bool compress);
  // data: the record data already encoded, or null to encode `rdata`.
  // tail: the octets that follow `data`, if any.
  bool put_record(int section, std::string_view owner_wire, std::uint16_t code, std::uint32_t ttl, const Rdata& rdata,
                  const std::string_view* data, const std::string* tail = nullptr);
  const Request& req_;
  bool aa_ = false, tc_ = false, opt_ = false, opt_do_ = false;
  std::uint16_t rcode_ = 0, opt_udp_ = 1232;
  std::string buf_;
  std::uint16_t counts_[2] = {0, 0};
  // Names already written: each uncompressed suffix as a range of
  // `names_` (every name written is appended there once) and its offset in
  // the message.
  struct Suffix {
    std::uint32_t at;
    std::uint16_t size;
    std::uint16_t offset;
  };
  std::string names_;
  std::vector<Suffix> suffixes_;
  // The owner last encoded and its wire form (an RRset's records and their
  // signatures share it).
  std::string last_owner_, last_owner_wire_;
};

}  // namespace mirvak::dns::wire
