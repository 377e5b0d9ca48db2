/*
 * Validates the chain of ARC sets on a message and produces the next set. Validation first checks
 * structure alone, grouping the fields by instance, and only a well-formed chain goes on to key
 * lookups and signature checks. Sealing takes the outcome of that validation, picks the new
 * instance and cv= value from it, signs the message, and then signs the chain. Both directions
 * build the seal's signed bytes with the same helper, so a change to its order or canonical form
 * affects verifying and sealing together. The grouped sets hold pointers into the parsed header
 * fields, which must outlive them.
 */
#include "mailauth/arc.hpp"

#include "core/text.hpp"
#include "mailauth/arc_internal.hpp"

#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/expected.hpp"
#include "net/resolver.hpp"

#include <algorithm>
#include <chrono>
#include <map>

// GCC 12 reports a mismatched operator delete on some coroutine frames below;
// the frame allocator and deallocator are Asio's own pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace mirvak::mailauth {

std::string_view to_string(ArcResult r) {
  switch (r) {
    case ArcResult::Pass: return "pass";
    case ArcResult::Fail: return "fail";
    case ArcResult::None: return "none";
    case ArcResult::TempError: return "temperror";
    case ArcResult::PermError: return "permerror";
  }
  return "none";
}

namespace {

using core::iequals;
// Base64 values in header fields may be folded over several lines, so the blanks and line breaks
// go before decoding.
std::string strip_ws(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') out.push_back(c);
  return out;
}

// The i= value of an ARC field, 0 when missing or malformed.
unsigned instance_of(std::string_view raw) {
  // Only the text between the colon and the first semicolon is read, so i= has to be the first
  // tag: "ARC-Seal: i=2; a=rsa-sha256" gives 2, while a field that starts with a= gives 0.
  auto colon = raw.find(':');
  if (colon == std::string_view::npos) return 0;
  std::string_view value = raw.substr(colon + 1);
  auto semi = value.find(';');
  auto tags = parse_tags(value.substr(0, semi));
  if (!tags || tags->size() != 1 || (*tags)[0].first != "i") return 0;
  const auto& v = (*tags)[0].second;
  // Three digits at most keep stoi from overflowing; the caller applies the real upper bound.
  if (v.empty() || v.size() > 3 || !std::all_of(v.begin(), v.end(), ::isdigit)) return 0;
  return static_cast<unsigned>(std::stoi(v));
}

// Builds the bytes a seal signs. For upto = 2 the order is results, signature and seal of set 1,
// then results and signature of set 2, then the seal of set 2 passed separately with its b= value
// empty. Sets 1 to upto must be present with results and signature; the stored seal of upto itself
// is not read, so it may be null.
std::string seal_input(const std::map<unsigned, arc_internal::ArcSet>& sets, unsigned upto, std::string_view last_seal_without_b) {
  std::string data;
  for (unsigned i = 1; i <= upto; ++i) {
    const auto& s = sets.at(i);
    data += canon_header(s.aar->raw, Canon::Relaxed);
    data += canon_header(s.ams->raw, Canon::Relaxed);
    if (i < upto) data += canon_header(s.seal->raw, Canon::Relaxed);
  }
  std::string last = canon_header(last_seal_without_b, Canon::Relaxed);
  // The field being signed goes in last and without its closing CR LF, hence two characters fewer.
  data += last.substr(0, last.size() - 2);
  return data;
}

std::int64_t clock_now() {
  return std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace

namespace arc_internal {

ArcChain arc_chain(const std::vector<detail::Field>& fields) {
  ArcChain chain;
  ArcOutcome& out = chain.outcome;
  auto& sets = chain.sets;
  // Stays true through each early return below; only a chain that passes every structural check
  // clears it at the end.
  chain.decided = true;
  bool any = false;
  std::string broken;  // the first structural fault of the chain
  for (const auto& f : fields) {
    int kind = iequals(f.name, "ARC-Seal") ? 0 : iequals(f.name, "ARC-Message-Signature") ? 1
               : iequals(f.name, "ARC-Authentication-Results")                           ? 2
                                                                                          : -1;
    if (kind < 0) continue;
    any = true;
    unsigned i = instance_of(f.raw);
    if (i == 0 || i > kMaxArcSets) {
      // Without a usable instance number the chain cannot be extended.
      out.unnumbered = true;
      // An instance of 51 gives PermError, while a missing or malformed one reads as 0 and gives
      // Fail. The set list is still empty at this point, as it is filled only after the loop.
      out.result = i > kMaxArcSets ? ArcResult::PermError : ArcResult::Fail;
      out.reason = "bad instance";
      sets.clear();
      return chain;
    }
    auto& s = sets[i];
    // A reference to the pointer inside the set, so the assignment below stores the field there.
    const detail::Field*& slot = kind == 0 ? s.seal : kind == 1 ? s.ams : s.aar;
    if (slot) {
      // The scan goes on after a duplicate so that the outcome still lists every instance; seal()
      // needs the highest one to number its set even on a broken chain.
      if (broken.empty()) broken = "duplicate ARC field";
      continue;
    }
    slot = &f;
  }
  if (!any) return chain;
  // What the sets say, as far as they are present.
  for (auto& [i, s] : sets) {
    std::string cv;
    if (s.seal) {
      auto tags = parse_tags(s.seal->raw.substr(s.seal->raw.find(':') + 1));
      if (tags)
        for (const auto& [k, v] : *tags)
          if (k == "cv") cv = v;
    }
    out.sets.push_back({i, cv});
  }
  // The map is ordered and has no key 0, so its size equals the highest instance exactly when 1 to
  // n are all there: keys 1 and 3 give size 2 against n = 3, a missing instance.
  unsigned n = sets.rbegin()->first;
  if (broken.empty() && sets.size() != n) broken = "missing instance";
  if (broken.empty())
    for (auto& [i, s] : sets)
      if (!s.seal || !s.ams || !s.aar) {
        broken = "incomplete set";
        break;
      }
  if (!broken.empty()) {
    out.result = ArcResult::Fail;
    out.reason = broken;
    return chain;
  }
  // Chain validation values: none for the first set, pass for every later one.
  for (const auto& info : out.sets) {
    // A seal with cv=fail at i=2 therefore ends here with the reason "cv=fail at i=2", before any
    // key is looked up.
    bool ok = info.instance == 1 ? info.cv == "none" : info.cv == "pass";
    if (!ok) {
      out.result = ArcResult::Fail;
      out.reason = "cv=" + info.cv + " at i=" + std::to_string(info.instance);
      return chain;
    }
  }
  chain.decided = false;
  return chain;
}

}  // namespace arc_internal

// The message and the resolver are held by reference across suspensions, so the caller must keep
// both alive until the coroutine finishes.
boost::asio::awaitable<ArcOutcome> verify_arc(std::string_view message, net::Resolver& resolver) {
  std::size_t body_start = 0;
  auto fields = detail::header_fields(message, &body_start);
  auto chain = arc_internal::arc_chain(fields);
  // A decided chain may have no sets at all, so this return must come before the newest instance
  // is read below.
  if (chain.decided) co_return std::move(chain.outcome);
  ArcOutcome out = std::move(chain.outcome);
  auto& sets = chain.sets;
  unsigned n = sets.rbegin()->first;
  // The newest ARC-Message-Signature.
  auto ams = co_await detail::verify_one(message, fields, body_start, *sets[n].ams, resolver, clock_now(), true);
  if (ams.result != DkimResult::Pass) {
    // A temporary lookup failure is kept apart from a bad signature, since a later try may still
    // succeed.
    out.result = ams.result == DkimResult::TempError ? ArcResult::TempError : ArcResult::Fail;
    out.reason = "ARC-Message-Signature i=" + std::to_string(n) + ": " + ams.reason;
    co_return out;
  }
  // Every seal, newest first.
  for (unsigned i = n; i >= 1; --i) {
    // Each seal covers all sets up to its own, so checking them all ties the older sets together,
    // although only the newest message signature is verified.
    const auto& raw = sets[i].seal->raw;
    auto tags = parse_tags(raw.substr(raw.find(':') + 1));
    std::string a, b, d, s;
    if (tags)
      for (const auto& [k, v] : *tags) {
        if (k == "a") a = v;
        else if (k == "b") b = v;
        else if (k == "d") d = v;
        else if (k == "s") s = v;
      }
    auto sig = core::base64_decode(strip_ws(b));
    // The tags are checked before the lookup, so a malformed seal costs no DNS query. The
    // algorithm decides which kind of key is fetched and how the signature is checked.
    if (!tags || d.empty() || s.empty() || !sig || (a != "rsa-sha256" && a != "ed25519-sha256")) {
      out.result = ArcResult::Fail;
      out.reason = "malformed ARC-Seal i=" + std::to_string(i);
      co_return out;
    }
    bool ed = a == "ed25519-sha256";
    auto key = co_await detail::fetch_key(resolver, d, s, ed);
    if (!key) {
      out.result = key.error().first == DkimResult::TempError ? ArcResult::TempError : ArcResult::Fail;
      out.reason = "ARC-Seal i=" + std::to_string(i) + ": " + key.error().second;
      co_return out;
    }
    // The seal signed itself with an empty b= value, so that value is cut from the raw field
    // before the same bytes are rebuilt.
    std::string data = seal_input(sets, i, detail::without_b(raw));
    if (!detail::verify_signature(key->key, ed, data, *sig)) {
      out.result = ArcResult::Fail;
      out.reason = "ARC-Seal i=" + std::to_string(i) + " did not verify";
      co_return out;
    }
  }
  out.result = ArcResult::Pass;
  co_return out;
}

std::expected<ArcSealer, MailAuthError> ArcSealer::from_pem(std::string_view pem, std::string domain,
                                                            std::string selector) {
  auto s = MIRVAK_TRY(DkimSigner::from_pem(pem, std::move(domain), std::move(selector)));
  // Only RSA keys are accepted because seal() writes a=rsa-sha256 into both fields it signs.
  if (s.algorithm() != SignAlgorithm::RsaSha256) return std::unexpected(MailAuthError::key_load("the key is not an RSA key"));
  return ArcSealer(std::move(s));
}

bool ArcOutcome::sealable() const {
  if (unnumbered) return false;
  if (sets.empty()) return true;
  // The list ascends by instance, so its last entry is the newest set. At instance 50 the next
  // number would exceed the limit.
  return sets.back().cv != "fail" && sets.back().instance < kMaxArcSets;
}

std::expected<std::string, MailAuthError> ArcSealer::seal(std::string_view message, const ArcOutcome& chain,
                                                          std::string_view authres, std::int64_t now) const {
  // The refusals come before any signing, so an unsuitable chain yields an error and no partial
  // set.
  if (chain.unnumbered) return std::unexpected(MailAuthError::sign("the chain's instance numbers are unusable"));
  if (!chain.sets.empty() && chain.sets.back().cv == "fail")
    return std::unexpected(MailAuthError::sign("the newest ARC set already says cv=fail"));
  if (!chain.sets.empty() && chain.sets.back().instance >= kMaxArcSets)
    return std::unexpected(MailAuthError::sign("the chain has no room for another set"));
  if (chain.result == ArcResult::PermError || chain.result == ArcResult::TempError)
    return std::unexpected(MailAuthError::sign("the chain could not be validated"));
  // The new set follows the highest instance present, also in a broken chain.
  unsigned i = chain.sets.empty() ? 1 : chain.sets.back().instance + 1;
  // With sets 1 and 2 present, the new one is i=3 either way: cv=pass if the chain passed, cv=fail
  // if not. With no sets it is i=1 and cv=none.
  bool failed = !chain.sets.empty() && chain.result != ArcResult::Pass;
  std::string cv = chain.sets.empty() ? "none" : failed ? "fail" : "pass";
  std::string inst = "i=" + std::to_string(i) + "; ";
  std::size_t body_start = 0;
  auto fields = detail::header_fields(message, &body_start);
  // ARC-Authentication-Results.
  std::string aar = "ARC-Authentication-Results: " + inst + std::string(authres);
  // ARC-Message-Signature over the signed header list.
  std::vector<std::string> names;
  // A name is added once per matching field, so a header that occurs twice is listed twice in h=
  // and both are signed; one that is absent is not listed.
  for (auto name : kSignedHeaders)
    for (const auto& f : fields)
      if (iequals(f.name, name)) names.emplace_back(name);
  std::string h;
  for (const auto& nm : names) h += (h.empty() ? "" : ":") + nm;
  // The body hash goes into the field before signing, which is how the signature covers the body.
  std::string bh = core::base64_encode(core::sha256(canon_body(message.substr(body_start), Canon::Relaxed)));
  // The text ends in an empty b= because that is the form that gets signed; the signature is
  // appended afterwards.
  std::string ams = "ARC-Message-Signature: " + inst + "a=rsa-sha256; c=relaxed/relaxed; d=" + domain() +
                    "; s=" + selector() + ";\r\n\tt=" + std::to_string(now) + "; h=" + h + ";\r\n\tbh=" + bh + "; b=";
  std::string data = detail::select_headers(fields, names, Canon::Relaxed);
  std::string c = canon_header(ams, Canon::Relaxed);
  data += c.substr(0, c.size() - 2);
  auto ams_sig = MIRVAK_TRY(signer_.sign_data(data));
  // Cuts the base64 into lines of 72 characters, each started by CR LF and a tab. A 256-byte
  // signature has 344 characters and so takes five lines. Verifiers ignore these blanks in b=.
  auto fold = [](std::string b64) {
    std::string out;
    for (std::size_t k = 0; k < b64.size(); k += 72) out += "\r\n\t" + b64.substr(k, 72);
    return out;
  };
  // The seal covers the finished message signature field, so its b= must be filled in before the
  // field is copied for sealing.
  ams += fold(core::base64_encode(ams_sig));
  std::string seal = "ARC-Seal: " + inst + "a=rsa-sha256; t=" + std::to_string(now) + "; cv=" + cv + ";\r\n\td=" +
                     domain() + "; s=" + selector() + "; b=";
  detail::Field new_aar{"ARC-Authentication-Results", aar}, new_ams{"ARC-Message-Signature", ams};
  // ARC-Seal over every set, the new one included; over a failed chain it
  // covers only the new set, as if it were the first.
  std::string seal_data;
  if (failed) {
    seal_data = canon_header(new_aar.raw, Canon::Relaxed) + canon_header(new_ams.raw, Canon::Relaxed);
    std::string last = canon_header(seal, Canon::Relaxed);
    seal_data += last.substr(0, last.size() - 2);
  } else {
    std::map<unsigned, arc_internal::ArcSet> sets;
    for (const auto& f : fields) {
      int kind = iequals(f.name, "ARC-Seal") ? 0 : iequals(f.name, "ARC-Message-Signature") ? 1
                 : iequals(f.name, "ARC-Authentication-Results")                           ? 2
                                                                                            : -1;
      if (kind < 0) continue;
      unsigned k = instance_of(f.raw);
      // Fields without a usable number, or numbered at or above the new set, take no part in the
      // seal.
      if (k == 0 || k >= i) continue;
      auto& s = sets[k];
      (kind == 0 ? s.seal : kind == 1 ? s.ams : s.aar) = &f;
    }
    // Indexing creates an empty entry for an absent instance, so a gap is refused the same way as
    // a set that lacks a field.
    for (unsigned k = 1; k < i; ++k)
      if (!sets[k].seal || !sets[k].ams || !sets[k].aar) return std::unexpected(MailAuthError::sign("incomplete ARC set"));
    // The pointers refer to locals that live until the function returns. The new set's seal stays
    // null, which seal_input allows for the last instance.
    sets[i].aar = &new_aar;
    sets[i].ams = &new_ams;
    seal_data = seal_input(sets, i, seal);
  }
  auto seal_sig = MIRVAK_TRY(signer_.sign_data(seal_data));
  seal += fold(core::base64_encode(seal_sig));
  // The fields were built without a final line end, so each gets its CR LF here.
  return seal + "\r\n" + ams + "\r\n" + aar + "\r\n";
}

}  // namespace mirvak::mailauth
