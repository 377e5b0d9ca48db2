/*
 * Converts zones, records and record data to and from JSON. On the way in, small Reader closures,
 * each bound to one output variable, are run by read_struct or by the array loops; a refusal gains
 * one path element at each level it passes on the way out, and zone_from_json turns it into text.
 * On the way out, the write_json overloads nest in one shared writer, from zone to record to data.
 * Both directions spell the member and variant names separately, so a change to one has to be made
 * in the other.
 */
#include "dns/json_form.hpp"

#include <array>
#include <charconv>
#include <functional>

namespace mirvak::dns {

namespace {

using core::JsonError;
using core::JsonValue;
using Reader = std::function<std::expected<void, JsonError>(JsonValue)>;
using Result = std::expected<void, JsonError>;

// Three elements for a zone read "invalid length 3, expected struct Zone with 2 elements"; the
// plural is dropped for an expected count of one.
JsonError wrong_length(JsonValue v, std::string_view shape, std::size_t n) {
  return core::json_error_at(v, "invalid length " + std::to_string(v.size()) + ", expected " + std::string(shape) +
                                    " with " + std::to_string(n) + " element" + (n == 1 ? "" : "s"));
}

// A field's reader holds a reference to its target, and the name is a view, so both must outlive
// the read_struct call that uses them. The callers here pass string literals and variables of
// their own frame.
struct Field {
  std::string_view name;
  Reader read;
};

// Reads an object whose members are `fields` (any order, unknown members
// skipped, each required once), or an array of exactly the field values in
// order. `shape` names the expected value in refusals ("struct Zone").
Result read_struct(JsonValue v, std::string_view shape, const std::vector<Field>& fields) {
  // The array form has no names, so position decides: an Mx may come as [10, "mail.example.org"].
  // This makes the order of every field list below part of the accepted format, and reordering one
  // changes what such arrays mean.
  if (v.is_array()) {
    if (v.size() != fields.size())
      return std::unexpected(wrong_length(v, shape, fields.size()));
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (auto r = fields[i].read(v[i]); !r) {
        JsonError e = std::move(r).error();
        // The index is put in front of the path the inner reader already recorded, so paths grow
        // from the innermost value outwards.
        core::detail::prefix_index(e, i);
        return std::unexpected(std::move(e));
      }
    }
    return {};
  }
  if (!v.is_object()) return std::unexpected(core::json_invalid_type(v, shape));
  // The loop goes over the expected fields, not the object's members, so the first refusal follows
  // the field list's order rather than the document's. Fields read before a refusal have already
  // been written to their targets; a caller must not use a target after a failure.
  for (const auto& f : fields) {
    auto m = v.find(f.name);
    if (!m) return std::unexpected(core::json_error_at(v, "missing field `" + std::string(f.name) + "`"));
    if (auto r = f.read(*m); !r) {
      JsonError e = std::move(r).error();
      core::detail::prefix_key(e, f.name);
      return std::unexpected(std::move(e));
    }
  }
  return {};
}

// Makes a reader for an unsigned type of at most 64 bits. It refuses a non-integer as a wrong type
// and an integer outside the range as a wrong value. The reader keeps a reference to `out` and a
// view of `what`, so it must not outlive either.
template <class T>
Reader uint_of(T& out, std::string_view what) {
  return [&out, what](JsonValue v) -> Result {
    if (!v.is_integer()) return std::unexpected(core::json_invalid_type(v, what));
    if (v.kind() == core::JsonKind::Int64 && v.as_int64() < 0)
      return std::unexpected(core::json_invalid_value(v, what));
    const std::uint64_t u = v.kind() == core::JsonKind::Int64 ? static_cast<std::uint64_t>(v.as_int64()) : v.as_uint64();
    // The comparison is made in 64 bits before narrowing. Without it, 65546 for a u16 would be
    // stored as 10 instead of being refused.
    if (u > std::numeric_limits<T>::max()) return std::unexpected(core::json_invalid_value(v, what));
    out = static_cast<T>(u);
    return {};
  };
}
Reader u8(std::uint8_t& o) { return uint_of(o, "u8"); }
Reader u16(std::uint16_t& o) { return uint_of(o, "u16"); }
Reader u32(std::uint32_t& o) { return uint_of(o, "u32"); }

Reader text(std::string& out) {
  return [&out](JsonValue v) -> Result {
    if (!v.is_string()) return std::unexpected(core::json_invalid_type(v, "a string"));
    out = std::string(v.as_string());
    return {};
  };
}
// Fills the name's text directly, without Name::make, so the name is kept as the document spells
// it.
Reader name(Name& out) { return text(out.text); }

// Binary data travels as an array of integers from 0 to 255, so [1,255] becomes the two octets 01
// FF. They are gathered aside and moved to `out` only at the end, so a bad element leaves `out` as
// it was and is reported with its index. An empty array gives an empty string.
Reader octets(std::string& out) {
  return [&out](JsonValue v) -> Result {
    if (!v.is_array()) return std::unexpected(core::json_invalid_type(v, "a sequence"));
    std::string bytes;
    bytes.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      std::uint8_t b = 0;
      if (auto r = u8(b)(v[i]); !r) {
        JsonError e = std::move(r).error();
        core::detail::prefix_index(e, i);
        return std::unexpected(std::move(e));
      }
      bytes += static_cast<char>(b);
    }
    out = std::move(bytes);
    return {};
  };
}

// Like octets, replaces `out` only once the whole list has been read.
Reader texts(std::vector<std::string>& out) {
  return [&out](JsonValue v) -> Result {
    if (!v.is_array()) return std::unexpected(core::json_invalid_type(v, "a sequence"));
    std::vector<std::string> list;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (!v[i].is_string()) {
        JsonError e = core::json_invalid_type(v[i], "a string");
        core::detail::prefix_index(e, i);
        return std::unexpected(std::move(e));
      }
      list.emplace_back(v[i].as_string());
    }
    out = std::move(list);
    return {};
  };
}

// Works for an address type with a static parse that takes the text and gives an optional-like
// result. A value that is not a string is a wrong type; a string that parse rejects is a wrong
// value.
template <class Addr>
Reader address(Addr& out, std::string_view what) {
  return [&out, what](JsonValue v) -> Result {
    if (!v.is_string()) return std::unexpected(core::json_invalid_type(v, what));
    auto a = Addr::parse(v.as_string());
    if (!a) return std::unexpected(core::json_invalid_value(v, what));
    out = *a;
    return {};
  };
}

std::string variant_shape(std::string_view n) { return "struct variant Rdata::" + std::string(n); }

// Picks the record type by its exact, case-sensitive tag. Each branch reads into a local value and
// assigns `out` only after success, so a refusal leaves `out` untouched. The readers made in a
// branch refer to that local and are used up before it goes out of scope.
Result read_variant(std::string_view tag, JsonValue v, Rdata& out) {
  // Kept in a named string because read_struct takes only a view of it.
  const std::string shape = variant_shape(tag);
  if (tag == "A") {
    Rdata::A x;
    if (auto r = address(x.address, "an IPv4 address")(v); !r) return r;
    out = x;
  } else if (tag == "Aaaa") {
    Rdata::Aaaa x;
    if (auto r = address(x.address, "an IPv6 address")(v); !r) return r;
    out = x;
  } else if (tag == "Txt") {
    Rdata::Txt x;
    if (auto r = text(x.text)(v); !r) return r;
    // Both carry a single name as a plain string, so they share the reading and differ only in the
    // type stored.
    out = x;
  } else if (tag == "Cname" || tag == "Ns") {
    Name n;
    if (auto r = name(n)(v); !r) return r;
    if (tag == "Cname") out = Rdata::Cname{n};
    else out = Rdata::Ns{n};
  } else if (tag == "Mx") {
    Rdata::Mx x;
    if (auto r = read_struct(v, shape, {{"preference", u16(x.preference)}, {"exchange", name(x.exchange)}}); !r) return r;
    out = x;
  } else if (tag == "Soa") {
    Rdata::Soa x;
    if (auto r = read_struct(v, shape,
                             {{"mname", name(x.mname)},
                              {"rname", name(x.rname)},
                              {"serial", u32(x.serial)},
                              {"refresh", u32(x.refresh)},
                              {"retry", u32(x.retry)},
                              {"expire", u32(x.expire)},
                              {"minimum", u32(x.minimum)}});
        !r)
      return r;
    out = x;
  } else if (tag == "Srv") {
    Rdata::Srv x;
    if (auto r = read_struct(v, shape,
                             {{"priority", u16(x.priority)},
                              {"weight", u16(x.weight)},
                              {"port", u16(x.port)},
                              {"target", name(x.target)}});
        !r)
      return r;
    out = x;
  } else if (tag == "Tlsa") {
    Rdata::Tlsa x;
    if (auto r = read_struct(v, shape,
                             {{"usage", u8(x.usage)},
                              {"selector", u8(x.selector)},
                              {"matching", u8(x.matching)},
                              {"data", octets(x.data)}});
        !r)
      return r;
    out = x;
  } else if (tag == "Dnskey") {
    Rdata::Dnskey x;
    if (auto r = read_struct(v, shape,
                             {{"flags", u16(x.flags)},
                              {"protocol", u8(x.protocol)},
                              {"algorithm", u8(x.algorithm)},
                              {"public_key", octets(x.public_key)}});
        !r)
      return r;
    out = x;
  } else if (tag == "Rrsig") {
    Rdata::Rrsig x;
    // The covered type is read as text, such as "MX", while the two times are plain 32-bit
    // numbers, not the date form used in zone files.
    if (auto r = read_struct(v, shape,
                             {{"type_covered", text(x.type_covered)},
                              {"algorithm", u8(x.algorithm)},
                              {"labels", u8(x.labels)},
                              {"original_ttl", u32(x.original_ttl)},
                              {"expiration", u32(x.expiration)},
                              {"inception", u32(x.inception)},
                              {"key_tag", u16(x.key_tag)},
                              {"signer", name(x.signer)},
                              {"signature", octets(x.signature)}});
        !r)
      return r;
    out = x;
  } else if (tag == "Caa") {
    Rdata::Caa x;
    if (auto r = read_struct(v, shape, {{"flags", u8(x.flags)}, {"tag", text(x.tag)}, {"value", text(x.value)}}); !r)
      return r;
    out = x;
  } else if (tag == "Ds") {
    Rdata::Ds x;
    if (auto r = read_struct(v, shape,
                             {{"key_tag", u16(x.key_tag)},
                              {"algorithm", u8(x.algorithm)},
                              {"digest_type", u8(x.digest_type)},
                              {"digest", octets(x.digest)}});
        !r)
      return r;
    out = x;
  } else if (tag == "Nsec3") {
    Rdata::Nsec3 x;
    // The salt and the next hashed owner are raw octets, not the hexadecimal and base32 text of
    // zone files; the covered types are a list of strings. No check ties the lengths or type names
    // to the hash algorithm.
    if (auto r = read_struct(v, shape,
                             {{"hash_algorithm", u8(x.hash_algorithm)},
                              {"flags", u8(x.flags)},
                              {"iterations", u16(x.iterations)},
                              {"salt", octets(x.salt)},
                              {"next_hashed", octets(x.next_hashed)},
                              {"types", texts(x.types)}});
        !r)
      return r;
    out = x;
  } else if (tag == "Nsec3Param") {
    Rdata::Nsec3Param x;
    if (auto r = read_struct(v, shape,
                             {{"hash_algorithm", u8(x.hash_algorithm)},
                              {"flags", u8(x.flags)},
                              {"iterations", u16(x.iterations)},
                              {"salt", octets(x.salt)}});
        !r)
      return r;
    out = x;
  } else {
    // The list of names is written by hand and has to grow along with the branches above.
    return std::unexpected(core::json_error_at(
        v, "unknown variant `" + std::string(tag) +
               "`, expected one of `A`, `Aaaa`, `Mx`, `Txt`, `Cname`, `Ns`, `Soa`, `Srv`, `Tlsa`, `Dnskey`, "
               "`Rrsig`, `Caa`, `Ds`, `Nsec3`, `Nsec3Param`"));
  }
  return {};
}

// The decimal text of each octet value, for octets_out.
struct OctetDigits {
  // Three characters hold the longest value, 255. to_chars writes no terminating zero, so the
  // length is kept beside the digits: 7 has size 1 and 200 has size 3.
  std::array<std::array<char, 3>, 256> text{};
  std::array<std::uint8_t, 256> size{};
  OctetDigits() {
    for (unsigned v = 0; v < 256; ++v) {
      const auto r = std::to_chars(text[v].data(), text[v].data() + 3, v);
      size[v] = static_cast<std::uint8_t>(r.ptr - text[v].data());
    }
  }
};

// The array of integers, written in one piece (signatures, keys and hashes
// are most of a signed zone's text): the text the writer's own array and
// integers give.
void octets_out(core::JsonWriter& w, std::string_view name, std::string_view bytes) {
  // Built on the first call and shared afterwards; the language makes this initialisation safe
  // when several threads arrive at once.
  static const OctetDigits digits;
  std::string text;
  // Room for two brackets and, per octet, up to three digits and a comma, so the text never has to
  // grow. Three octets of 255 give "[255,255,255]", 13 characters out of the 14 reserved.
  text.reserve(2 + 4 * bytes.size());
  text.push_back('[');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) text.push_back(',');
    // Where char is signed, an octet from 128 up would otherwise become a negative value and index
    // outside the table.
    const auto c = static_cast<unsigned char>(bytes[i]);
    text.append(digits.text[c].data(), digits.size[c]);
  }
  text.push_back(']');
  // The text is already finished JSON, so it goes in raw; written as a string it would be quoted
  // and read_rdata would refuse it.
  w.key(name).raw(text);
}

}  // namespace

Result read_rdata(JsonValue v, Rdata& out) {
  if (!v.is_object()) return std::unexpected(core::json_invalid_type(v, "variant identifier"));
  if (v.size() != 1)
    return std::unexpected(wrong_length(v, "variant identifier", 1));
  const std::string_view tag = v.key_at(0);
  if (auto r = read_variant(tag, v.value_at(0), out); !r) {
    JsonError e = std::move(r).error();
    // Adds the tag to the path, so a bad Mx preference is reported under both "Mx" and
    // "preference".
    core::detail::prefix_key(e, tag);
    return std::unexpected(std::move(e));
  }
  return {};
}

// Writes straight into `out`, so after a refusal the name and ttl may already be new while the
// data is still old. read_zone avoids exposing this by reading into a list of its own.
Result read_record(JsonValue v, Record& out) {
  return read_struct(v, "struct Record",
                     {{"name", name(out.name)},
                      {"ttl", u32(out.ttl)},
                      {"rdata", [&out](JsonValue x) { return read_rdata(x, out.rdata); }}});
}

Result read_zone(JsonValue v, Zone& out) {
  return read_struct(v, "struct Zone",
                     {{"origin", name(out.origin)}, {"records", [&out](JsonValue x) -> Result {
                        if (!x.is_array()) return std::unexpected(core::json_invalid_type(x, "a sequence"));
                        // One default record per element is made up front, so each is read in
                        // place. The list replaces the zone's records only when all have been
                        // read; the first bad record fails the whole zone.
                        std::vector<Record> list(x.size());
                        for (std::size_t i = 0; i < x.size(); ++i) {
                          if (auto r = read_record(x[i], list[i]); !r) {
                            JsonError e = std::move(r).error();
                            core::detail::prefix_index(e, i);
                            return std::unexpected(std::move(e));
                          }
                        }
                        out.records = std::move(list);
                        return {};
                      }}});
}

// Writes the one-member object that read_rdata expects, the alternative held by the variant
// deciding the key. Member names must match the field lists in read_variant, because a missing or
// misspelt one is refused there.
void write_json(core::JsonWriter& w, const Rdata& rdata) {
  w.begin_object();
  std::visit(
      [&w](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Rdata::A>) {
          w.member("A", v.address.to_string());
        } else if constexpr (std::is_same_v<T, Rdata::Aaaa>) {
          w.member("Aaaa", v.address.to_string());
        } else if constexpr (std::is_same_v<T, Rdata::Txt>) {
          w.member("Txt", v.text);
        } else if constexpr (std::is_same_v<T, Rdata::Cname>) {
          w.member("Cname", v.target.text);
        } else if constexpr (std::is_same_v<T, Rdata::Ns>) {
          w.member("Ns", v.target.text);
        } else if constexpr (std::is_same_v<T, Rdata::Mx>) {
          w.key("Mx").begin_object().member("preference", v.preference).member("exchange", v.exchange.text).end_object();
        } else if constexpr (std::is_same_v<T, Rdata::Soa>) {
          w.key("Soa").begin_object();
          w.member("mname", v.mname.text).member("rname", v.rname.text).member("serial", v.serial);
          w.member("refresh", v.refresh).member("retry", v.retry).member("expire", v.expire);
          w.member("minimum", v.minimum).end_object();
        } else if constexpr (std::is_same_v<T, Rdata::Srv>) {
          w.key("Srv").begin_object().member("priority", v.priority).member("weight", v.weight);
          w.member("port", v.port).member("target", v.target.text).end_object();
        } else if constexpr (std::is_same_v<T, Rdata::Tlsa>) {
          w.key("Tlsa").begin_object().member("usage", v.usage).member("selector", v.selector);
          w.member("matching", v.matching);
          octets_out(w, "data", v.data);
          w.end_object();
        } else if constexpr (std::is_same_v<T, Rdata::Dnskey>) {
          w.key("Dnskey").begin_object().member("flags", v.flags).member("protocol", v.protocol);
          w.member("algorithm", v.algorithm);
          octets_out(w, "public_key", v.public_key);
          w.end_object();
        } else if constexpr (std::is_same_v<T, Rdata::Rrsig>) {
          w.key("Rrsig").begin_object().member("type_covered", v.type_covered).member("algorithm", v.algorithm);
          w.member("labels", v.labels).member("original_ttl", v.original_ttl).member("expiration", v.expiration);
          w.member("inception", v.inception).member("key_tag", v.key_tag).member("signer", v.signer.text);
          octets_out(w, "signature", v.signature);
          w.end_object();
        } else if constexpr (std::is_same_v<T, Rdata::Caa>) {
          w.key("Caa").begin_object().member("flags", v.flags).member("tag", v.tag).member("value", v.value);
          w.end_object();
        } else if constexpr (std::is_same_v<T, Rdata::Ds>) {
          w.key("Ds").begin_object().member("key_tag", v.key_tag).member("algorithm", v.algorithm);
          w.member("digest_type", v.digest_type);
          octets_out(w, "digest", v.digest);
          w.end_object();
        } else if constexpr (std::is_same_v<T, Rdata::Nsec3>) {
          w.key("Nsec3").begin_object().member("hash_algorithm", v.hash_algorithm).member("flags", v.flags);
          w.member("iterations", v.iterations);
          octets_out(w, "salt", v.salt);
          octets_out(w, "next_hashed", v.next_hashed);
          w.key("types").begin_array();
          for (const auto& t : v.types) w.string(t);
          w.end_array().end_object();
        } else {
          // The last branch takes whatever the tests above did not match, today Nsec3Param. A new
          // alternative needs its own branch before this one, or it would be handled as
          // Nsec3Param.
          w.key("Nsec3Param").begin_object().member("hash_algorithm", v.hash_algorithm).member("flags", v.flags);
          w.member("iterations", v.iterations);
          octets_out(w, "salt", v.salt);
          w.end_object();
        }
      },
      rdata.value);
  w.end_object();
}

void write_json(core::JsonWriter& w, const Record& r) {
  // The chain ends on the key alone; the call that follows supplies its value, so nothing may be
  // written between the two.
  w.begin_object().member("name", r.name.text).member("ttl", r.ttl).key("rdata");
  write_json(w, r.rdata);
  w.end_object();
}

void write_json(core::JsonWriter& w, const Zone& z) {
  w.begin_object().member("origin", z.origin.text).key("records").begin_array();
  for (const auto& r : z.records) write_json(w, r);
  w.end_array().end_object();
}

// Each to_json overload starts a fresh writer, and the write_json overload is picked by the
// argument's type.
std::string to_json(const Zone& z) {
  core::JsonWriter w;
  write_json(w, z);
  return w.take();
}
std::string to_json(const Record& r) {
  core::JsonWriter w;
  write_json(w, r);
  return w.take();
}
std::string to_json(const Rdata& r) {
  core::JsonWriter w;
  write_json(w, r);
  return w.take();
}

std::expected<Zone, std::string> zone_from_json(std::string_view text) {
  // The document borrows `text` rather than owning it, so `text` must stay alive until reading is
  // done. The readers copy strings out, so the returned zone does not depend on it.
  auto doc = core::JsonDocument::parse_borrowed(text);
  if (!doc) return std::unexpected(doc.error().to_string());
  Zone z;
  // A refusal carries only the path gathered by the readers, so it is combined with the root
  // before being turned into text. The partly filled zone is dropped.
  if (auto r = read_zone(doc->root(), z); !r) return std::unexpected(core::detail::locate(r.error(), doc->root()).to_string());
  return z;
}

}  // namespace mirvak::dns
