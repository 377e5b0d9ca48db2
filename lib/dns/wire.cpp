/*
 * Turns a request's octets into a Request and builds the answering message in one growing buffer.
 * Names are decoded by read_name, for questions directly and for records through skip_rr. On the
 * way out encode_name makes the uncompressed form, which put_name writes with pointers to suffixes
 * already in the message. Both add overloads end in put_record, which writes a whole record or
 * rolls back; one encodes the record itself, the other takes octets ZoneWire::of prepared. Records
 * land in call order, and finish must come last because it appends the OPT record and fills the
 * header.
 */
#include "dns/wire.hpp"

#include <idn2.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <unordered_map>

#include "dns/dnssec.hpp"

namespace mirvak::dns::wire {

namespace {

// Both octets must lie inside `m`; callers check that first. The casts keep octets of 0x80 and
// above from being sign-extended: 0x01 0x80 reads as 384.
std::uint16_t rd16(std::string_view m, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(m[at]) << 8) | static_cast<unsigned char>(m[at + 1]));
}

void be16(std::string& o, std::uint16_t v) {
  const char b[2] = {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
  o.append(b, 2);
}
void be32(std::string& o, std::uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                     static_cast<char>(v & 0xFF)};
  o.append(b, 4);
}

// Reads a (possibly compressed) name at pos; advances pos past it in the
// message. Appends the uncompressed wire form to `wire` and the presentation
// text to `text`.
bool read_name(std::string_view m, std::size_t& pos, std::string* wire, std::string* text) {
  // `at` walks the message while `pos` stays with the caller's place. On false, `wire` and `text`
  // may hold part of a name and `pos` may have moved, so the results must be dropped.
  std::size_t at = pos;
  bool jumped = false;
  int pointers = 0;
  // Starts at 1 for the closing zero octet, so the limit of 255 covers the whole uncompressed
  // name.
  std::size_t total = 1;
  while (true) {
    if (at >= m.size()) return false;
    const auto len = static_cast<unsigned char>(m[at]);
    if ((len & 0xC0) == 0xC0) {
      if (at + 1 >= m.size()) return false;
      // The lower 14 bits are an offset from the start of the message: C0 0C points to octet 12,
      // just after the header.
      const std::size_t target = ((len & 0x3F) << 8) | static_cast<unsigned char>(m[at + 1]);
      // Labels read from the target may run up to this same pointer again, so the pointer count
      // and the 255-octet total also bound the walk.
      if (target >= at || ++pointers > 128) return false;  // only backwards: no loops
      // Only the first pointer sets `pos`: the caller's next field follows these two octets,
      // wherever the rest of the name lies.
      if (!jumped) pos = at + 2;
      jumped = true;
      at = target;
      continue;
    }
    if (len & 0xC0) return false;  // extended label types
    if (len == 0) {
      if (!jumped) pos = at + 1;
      if (wire) *wire += '\0';
      return true;
    }
    if (at + 1 + len > m.size()) return false;
    total += 1 + len;
    if (total > 255) return false;
    const std::string_view label = m.substr(at + 1, len);
    if (wire) {
      *wire += static_cast<char>(len);
      wire->append(label);
    }
    // Escaping keeps a dot inside a label apart from a separator, so encode_name splits the text
    // at the same places: the label a.b becomes a\.b. The root leaves the text empty.
    if (text) {
      if (!text->empty()) *text += '.';
      for (unsigned char c : label) {
        if (c >= 'A' && c <= 'Z') {
          *text += static_cast<char>(c - 'A' + 'a');
        } else if (c == '.' || c == '\\') {
          *text += '\\';
          *text += static_cast<char>(c);
        } else if (c <= 0x20 || c >= 0x7F) {
          // Three decimal digits, zero-padded: octet 7 becomes \007.
          char buf[5];
          buf[0] = '\\';
          buf[1] = static_cast<char>('0' + c / 100);
          buf[2] = static_cast<char>('0' + c / 10 % 10);
          buf[3] = static_cast<char>('0' + c % 10);
          buf[4] = 0;
          *text += buf;
        } else {
          *text += static_cast<char>(c);
        }
      }
    }
    at += 1 + len;
  }
}

// Moves `pos` past one record; a null pointer means the caller does not want that field. The
// outputs are set only once the whole record is known to fit, though `pos` may have moved on
// failure.
bool skip_rr(std::string_view m, std::size_t& pos, std::uint16_t* type, std::size_t* rdata_at, std::uint16_t* rdlen,
             bool* root, std::uint16_t* klass, std::uint32_t* ttl) {
  std::string wire;
  if (!read_name(m, pos, &wire, nullptr)) return false;
  if (pos + 10 > m.size()) return false;
  const std::uint16_t t = rd16(m, pos), c = rd16(m, pos + 2);
  // The upper half is widened before the shift, since a promoted int would overflow for values
  // from 0x8000.
  const std::uint32_t tl = (static_cast<std::uint32_t>(rd16(m, pos + 4)) << 16) | rd16(m, pos + 6);
  const std::uint16_t len = rd16(m, pos + 8);
  pos += 10;
  if (pos + len > m.size()) return false;
  if (type) *type = t;
  if (klass) *klass = c;
  if (ttl) *ttl = tl;
  if (rdata_at) *rdata_at = pos;
  if (rdlen) *rdlen = len;
  // The root's wire form is the zero octet alone.
  if (root) *root = wire.size() == 1;
  pos += len;
  return true;
}

}  // namespace

// Absent only when the octets cannot be walked. QR, opcode, type and class are reported without
// being judged, and octets after the last counted record are ignored.
std::optional<Request> parse_request(std::string_view m) {
  if (m.size() < 12) return std::nullopt;
  Request r;
  r.id = rd16(m, 0);
  const auto b2 = static_cast<unsigned char>(m[2]), b3 = static_cast<unsigned char>(m[3]);
  r.qr = b2 & 0x80;
  r.opcode = (b2 >> 3) & 0x0F;
  r.rd = b2 & 0x01;
  r.cd = b3 & 0x10;
  const std::uint16_t qd = rd16(m, 4), an = rd16(m, 6), ns = rd16(m, 8), ar = rd16(m, 10);
  std::size_t pos = 12;
  // A count can claim at most one entry per 5 octets left (the smallest question).
  if (qd > (m.size() - 12) / 5) return std::nullopt;
  r.questions.reserve(qd);
  for (unsigned i = 0; i < qd; ++i) {
    Question q;
    if (!read_name(m, pos, &q.wire_name, &q.name.text)) return std::nullopt;
    if (pos + 4 > m.size()) return std::nullopt;
    q.qtype = rd16(m, pos);
    q.qclass = rd16(m, pos + 2);
    pos += 4;
    r.questions.push_back(std::move(q));
  }
  // These records are walked only to find where the additional section starts, but each must still
  // fit.
  for (unsigned i = 0; i < static_cast<unsigned>(an) + ns; ++i)
    if (!skip_rr(m, pos, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) return std::nullopt;
  for (unsigned i = 0; i < ar; ++i) {
    std::uint16_t type = 0, len = 0, klass = 0;
    std::uint32_t ttl = 0;
    std::size_t at = 0;
    bool root = false;
    if (!skip_rr(m, pos, &type, &at, &len, &root, &klass, &ttl)) return std::nullopt;
    if (type != 41) continue;
    // A bad OPT sets a flag instead of failing the parse, so the caller still has the id and
    // question to answer with. With several OPT records the fields of the last one stay.
    if (r.has_opt || !root) r.malformed_opt = true;
    r.has_opt = true;
    r.udp_size = klass;
    // OPT reuses the TTL field: extended RCODE in the top 8 bits, then the version, then DO as bit
    // 0x8000. So 0x00018000 is version 1 with DO set.
    r.edns_version = static_cast<std::uint8_t>((ttl >> 16) & 0xFF);
    r.do_bit = ttl & 0x8000;
    // An option is a 2-octet code, a 2-octet length and its payload. With `len` 12, an `olen` of 8
    // ends exactly at the record's end and 9 is malformed.
    for (std::size_t o = at; o < at + len;) {
      if (o + 4 > at + len) {
        r.malformed_opt = true;
        break;
      }
      const std::uint16_t olen = rd16(m, o + 2);
      if (o + 4 + olen > at + len) {
        r.malformed_opt = true;
        break;
      }
      o += 4 + olen;
    }
  }
  return r;
}

// The root is the empty text. A trailing dot leaves an empty last label, so "example." is refused
// on both paths below.
std::optional<std::string> encode_name(std::string_view text) {
  std::string out;
  if (text.empty()) return std::string(1, '\0');
  // The common case, plain ASCII without escapes: the labels copied as they stand.
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return c != '\\' && static_cast<unsigned char>(c) < 0x80; })) {
    if (text.size() > 253) return std::nullopt;  // with the length octets over 255
    out.reserve(text.size() + 2);
    std::size_t start = 0;
    while (true) {
      // When no dot is left, find returns npos and min turns it into the end of the text, which
      // marks the last label.
      const std::size_t dot = std::min(text.find('.', start), text.size());
      const std::size_t len = dot - start;
      if (len == 0 || len > 63) return std::nullopt;
      out += static_cast<char>(len);
      out.append(text.substr(start, len));
      if (dot == text.size()) break;
      start = dot + 1;
    }
    out += '\0';
    return out;
  }
  std::string label;
  // Cleared only by a raw octet of 0x80 or more. An octet written as \200 leaves it set, so a
  // label whose high octets are all escaped is kept as it is.
  bool ascii = true;
  const auto flush = [&]() -> bool {
    if (label.empty()) return false;
    if (!ascii) {
      char* converted = nullptr;
      if (idn2_to_ascii_8z(label.c_str(), &converted, IDN2_NONTRANSITIONAL) != IDN2_OK) return false;
      label = converted;
      std::free(converted);
    }
    // Measured after the conversion, because the A-label is what goes on the wire and its length
    // differs from the UTF-8 form.
    if (label.size() > 63) return false;
    out += static_cast<char>(label.size());
    out += label;
    label.clear();
    ascii = true;
    return true;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      // \032 gives 0 * 100 + 3 * 10 + 2 = 32, a space; \256 is refused. With fewer than three
      // digits the backslash just takes the next character literally, so an escaped dot does not
      // split the label.
      if (i + 3 < text.size() + 0 && std::isdigit(static_cast<unsigned char>(text[i + 1])) &&
          std::isdigit(static_cast<unsigned char>(text[i + 2])) &&
          std::isdigit(static_cast<unsigned char>(text[i + 3]))) {
        const int v = (text[i + 1] - '0') * 100 + (text[i + 2] - '0') * 10 + (text[i + 3] - '0');
        if (v > 255) return std::nullopt;
        label += static_cast<char>(v);
        i += 3;
      } else {
        label += text[++i];
      }
      continue;
    }
    if (c == '.') {
      if (!flush()) return std::nullopt;
      continue;
    }
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    label += c;
  }
  if (!flush()) return std::nullopt;
  out += '\0';
  if (out.size() > 255) return std::nullopt;
  return out;
}

// Keeps a reference to `req`, which must outlive the Response because finish reads it again. The
// 12 zero octets hold the header's place, so the question name starts at offset 12.
Response::Response(const Request& req) : req_(req) {
  buf_.reserve(512);
  buf_.resize(12);
  // One question at most, whatever the request carried: a request with
  // several is answered with the first (or refused) but never echoed whole.
  if (!req.questions.empty()) {
    const auto& q = req.questions.front();
    put_name(q.wire_name, false);
    be16(buf_, q.qtype);
    be16(buf_, q.qclass);
  }
}

void Response::put_name(std::string_view wire, bool compress) {
  // wire: uncompressed labels ending in the zero octet.
  std::size_t at = 0;
  std::size_t kept = std::string::npos;  // where this name went into names_
  while (at < wire.size() && wire[at] != '\0') {
    const std::string_view suffix = wire.substr(at);
    // Without `compress` the name is written in full, yet its suffixes are still remembered for
    // later names to point to. The match is octet for octet, so labels in different case do not
    // share a pointer.
    if (compress) {
      for (const auto& s : suffixes_)
        if (s.size == suffix.size() && std::string_view(names_).substr(s.at, s.size) == suffix) {
          be16(buf_, static_cast<std::uint16_t>(0xC000 | s.offset));
          return;
        }
    }
    // A pointer has 14 bits for the offset, so suffixes further into the message are not
    // remembered.
    if (buf_.size() < 0x3FFF && wire.size() <= 0xFFFF) {
      if (kept == std::string::npos) {
        kept = names_.size();
        names_.append(wire);
      }
      suffixes_.push_back(Suffix{static_cast<std::uint32_t>(kept + at), static_cast<std::uint16_t>(suffix.size()),
                                 static_cast<std::uint16_t>(buf_.size())});
    }
    const auto len = static_cast<unsigned char>(wire[at]);
    buf_.append(wire.substr(at, 1 + len));
    at += 1 + len;
  }
  buf_ += '\0';
}

void append_character_strings(std::string& o, std::string_view text) {
  if (text.empty()) o += '\0';
  // A text of 300 octets becomes pieces of 255 and 45, 302 octets with the two lengths.
  for (std::size_t i = 0; i < text.size(); i += 255) {
    const std::string_view piece = text.substr(i, 255);
    o += static_cast<char>(piece.size());
    o.append(piece);
  }
}

namespace {

// The data of a record that holds no name to compress, appended: true when
// written, false when it cannot be (nothing appended), absent for the types
// whose names the response compresses or remembers (MX, CNAME, NS, SOA, SRV).
std::optional<bool> append_plain_rdata(std::string& o, const Rdata& rdata) {
  using R = Rdata;
  if (auto* v = rdata.get<R::A>()) {
    o.append(reinterpret_cast<const char*>(v->address.octets.data()), 4);
  } else if (auto* v = rdata.get<R::Aaaa>()) {
    o.append(reinterpret_cast<const char*>(v->address.octets.data()), 16);
  } else if (auto* v = rdata.get<R::Txt>()) {
    append_character_strings(o, v->text);
  } else if (rdata.get<R::Mx>() || rdata.get<R::Cname>() || rdata.get<R::Ns>() || rdata.get<R::Soa>() ||
             rdata.get<R::Srv>()) {
    return std::nullopt;
  } else if (auto* v = rdata.get<R::Tlsa>()) {
    o += static_cast<char>(v->usage);
    o += static_cast<char>(v->selector);
    o += static_cast<char>(v->matching);
    o += v->data;
  } else {
    const std::size_t start = o.size();
    if (dnssec::append_dnssec_rdata(o, rdata)) return true;
    // Drops whatever the first attempt left, so the second starts clean and a false return leaves
    // `o` as it was.
    o.resize(start);
    auto w = dnssec::rdata_wire(rdata);
    if (!w) return false;
    o += *w;
  }
  return true;
}

// The octet string that ends a record's data on the wire, where one does:
// the encoded zone keeps the data before it and takes it from the record.
const std::string* data_tail(const Rdata& rdata) {
  using R = Rdata;
  // The pointer leads into the record itself and is good only while that record lives unchanged.
  if (auto* v = rdata.get<R::Rrsig>()) return &v->signature;
  if (auto* v = rdata.get<R::Dnskey>()) return &v->public_key;
  if (auto* v = rdata.get<R::Ds>()) return &v->digest;
  if (auto* v = rdata.get<R::Tlsa>()) return &v->data;
  if (auto* v = rdata.get<R::Txt>()) return &v->text;
  if (auto* v = rdata.get<R::Caa>()) return &v->value;
  return nullptr;
}

}  // namespace

ZoneWire ZoneWire::of(const Zone& zone) {
  ZoneWire out;
  out.records.resize(zone.records.size());
  // An owner's labels are kept once for all its records.
  std::unordered_map<std::string_view, std::pair<std::uint32_t, std::uint8_t>> owners;
  std::string data;
  for (std::size_t i = 0; i < zone.records.size(); ++i) {
    const Record& r = zone.records[i];
    Rec& rec = out.records[i];
    const std::optional<std::uint16_t> code = dnssec::rtype_code(r.rdata.rtype());
    // A record skipped here or below keeps the default form Unwritable, so entry i still belongs
    // to record i.
    if (!code) continue;
    auto owner = owners.find(r.name.text);
    if (owner == owners.end()) {
      const auto encoded = encode_name(r.name.text);
      if (!encoded) continue;
      owner = owners.emplace(r.name.text, std::pair{static_cast<std::uint32_t>(out.octets.size()),
                                                    static_cast<std::uint8_t>(encoded->size())}).first;
      out.octets += *encoded;
    }
    data.clear();
    const std::optional<bool> plain = append_plain_rdata(data, r.rdata);
    // Absent `plain` is no failure: it marks data with names, encoded anew for each response
    // because the pointers depend on the message.
    if (plain && (!*plain || data.size() > 65535)) continue;
    rec.owner_at = owner->second.first;
    rec.owner_size = owner->second.second;
    rec.code = *code;
    if (plain) {
      // Only when the data does end with the record's string (a long text,
      // in pieces of 255, does not).
      if (const std::string* tail = data_tail(r.rdata);
          tail && !tail->empty() && std::string_view(data).ends_with(*tail)) {
        // For the text hello the data is 05 and five letters; only the 05 is kept, and the text
        // comes from the record.
        data.resize(data.size() - tail->size());
        rec.tail = true;
      }
      rec.form = Form::Data;
      rec.data_at = static_cast<std::uint32_t>(out.octets.size());
      rec.data_size = static_cast<std::uint16_t>(data.size());
      out.octets += data;
    } else {
      rec.form = Form::Names;
    }
  }
  out.octets.shrink_to_fit();
  return out;
}

bool Response::add(int section, const Name& owner, std::uint32_t ttl, const Rdata& rdata) {
  // The root's text is empty, like the initial `last_owner_`, so the empty wire form is what tells
  // that nothing is cached yet.
  if (last_owner_wire_.empty() || owner.text != last_owner_) {
    auto encoded = encode_name(owner.text);
    if (!encoded) return false;
    last_owner_ = owner.text;
    last_owner_wire_ = std::move(*encoded);
  }
  std::optional<std::uint16_t> code = dnssec::rtype_code(rdata.rtype());
  if (!code) return false;
  return put_record(section, last_owner_wire_, *code, ttl, rdata, nullptr);
}

// `wire` must come from this same zone, unchanged since: `index` is used in both, and the tail is
// read from the live record.
bool Response::add(int section, const Zone& zone, const ZoneWire& wire, std::uint32_t index) {
  const ZoneWire::Rec& rec = wire.records[index];
  if (rec.form == ZoneWire::Form::Unwritable) return false;
  const Record& r = zone.records[index];
  const std::string_view owner(wire.octets.data() + rec.owner_at, rec.owner_size);
  if (rec.form == ZoneWire::Form::Names) return put_record(section, owner, rec.code, r.ttl, r.rdata, nullptr);
  const std::string_view data(wire.octets.data() + rec.data_at, rec.data_size);
  return put_record(section, owner, rec.code, r.ttl, r.rdata, &data, rec.tail ? data_tail(r.rdata) : nullptr);
}

bool Response::put_record(int section, std::string_view owner_wire, std::uint16_t code, std::uint32_t ttl,
                          const Rdata& rdata, const std::string_view* data, const std::string* tail) {
  const std::size_t start = buf_.size();
  const std::size_t keep = suffixes_.size();
  // `names_` is not cut back; its extra octets do no harm once no suffix refers to them. Dropping
  // the suffixes matters, as they would point at removed octets.
  const auto undo = [&] {
    buf_.resize(start);
    suffixes_.resize(keep);
    return false;
  };
  put_name(owner_wire, true);
  // Type, class IN, TTL, and the data's length filled in below.
  const char head[10] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF), 0, 1,
                         static_cast<char>(ttl >> 24), static_cast<char>((ttl >> 16) & 0xFF),
                         static_cast<char>((ttl >> 8) & 0xFF), static_cast<char>(ttl & 0xFF), 0, 0};
  buf_.append(head, 10);
  // Kept as an index, since appending may move the buffer.
  const std::size_t len_at = buf_.size() - 2;
  const auto name_in = [&](const Name& n, bool compress) {
    auto w = encode_name(n.text);
    if (!w) return false;
    put_name(*w, compress);
    return true;
  };
  using R = Rdata;
  if (data) {
    buf_.append(*data);
    if (tail) buf_.append(*tail);
  } else if (auto* v = rdata.get<R::Mx>()) {
    be16(buf_, v->preference);
    if (!name_in(v->exchange, true)) return undo();
  } else if (auto* v = rdata.get<R::Cname>()) {
    if (!name_in(v->target, true)) return undo();
  } else if (auto* v = rdata.get<R::Ns>()) {
    if (!name_in(v->target, true)) return undo();
  } else if (auto* v = rdata.get<R::Soa>()) {
    if (!name_in(v->mname, true) || !name_in(v->rname, true)) return undo();
    be32(buf_, v->serial);
    // Values that need the 32nd bit are replaced by a fixed interval, so a refresh of 4294967295
    // goes out as 7200. Serial and minimum are written unchanged.
    be32(buf_, v->refresh > 2147483647u ? 7200 : v->refresh);
    be32(buf_, v->retry > 2147483647u ? 3600 : v->retry);
    be32(buf_, v->expire > 2147483647u ? 1209600 : v->expire);
    be32(buf_, v->minimum);
  } else if (auto* v = rdata.get<R::Srv>()) {
    be16(buf_, v->priority);
    be16(buf_, v->weight);
    be16(buf_, v->port);
    // RFC 2782 rules out compression for the SRV target.
    if (!name_in(v->target, false)) return undo();
  } else if (!append_plain_rdata(buf_, rdata).value_or(false)) {
    return undo();
  }
  const std::size_t len = buf_.size() - len_at - 2;
  if (len > 65535) return undo();
  buf_[len_at] = static_cast<char>(len >> 8);
  buf_[len_at + 1] = static_cast<char>(len & 0xFF);
  // Counted only after success, so the header agrees with the records present.
  ++counts_[section ? 1 : 0];
  return true;
}

std::string Response::finish() {
  const std::uint16_t qd = req_.questions.empty() ? 0 : 1;
  // OPT belongs to the additional section, so it follows all the records.
  if (opt_) {
    buf_ += '\0';
    be16(buf_, 41);
    be16(buf_, opt_udp_);
    // extended RCODE (upper 8 bits of the 12-bit code), version 0, DO
    buf_ += static_cast<char>((rcode_ >> 4) & 0xFF);
    buf_ += '\0';
    be16(buf_, opt_do_ ? 0x8000 : 0);
    be16(buf_, 0);
  }
  std::string& h = buf_;
  h[0] = static_cast<char>(req_.id >> 8);
  h[1] = static_cast<char>(req_.id & 0xFF);
  // The request's opcode is copied (RFC 1035 section 4.1.1): a NOTIFY or
  // UPDATE sender matches its FORMERR by it.
  h[2] = static_cast<char>(0x80 | ((req_.opcode & 0x0F) << 3) | (aa_ ? 0x04 : 0) | (tc_ ? 0x02 : 0) |
                           (req_.rd ? 0x01 : 0));
  // The upper four bits, RA, AD and CD among them, go out as zero.
  h[3] = static_cast<char>(rcode_ & 0x0F);
  const std::uint16_t counts[4] = {qd, counts_[0], counts_[1], static_cast<std::uint16_t>(opt_ ? 1 : 0)};
  for (int i = 0; i < 4; ++i) {
    h[4 + 2 * i] = static_cast<char>(counts[i] >> 8);
    h[5 + 2 * i] = static_cast<char>(counts[i] & 0xFF);
  }
  return std::move(buf_);
}

}  // namespace mirvak::dns::wire
