// Request bodies of the self-service encryption API (p11/http.hpp: the
// opt-in, a key to add, a key to remove; the first and last also in their
// array form) and of the assist API (assist/http.hpp: the settings, their
// removal, a draft request).
//
// Input: one byte choosing the body, then its JSON text.
//
// Properties: nothing throws; a body that reads, written out again as an
// object of its members, reads back to the same members; a key body never
// takes both "publicKey" and "certificate", and takes the one given; the
// assist settings and removal need "password" and a draft "task"; a refusal
// always says why.
#include "assist/http.hpp"
#include "core/json.hpp"
#include "fuzz_check.hpp"
#include "fuzz_json_body.hpp"
#include "p11/http.hpp"

#include <boost/json.hpp>

#include <optional>
#include <string>

using namespace mirvak;

namespace {

std::optional<boost::json::object> as_object(std::string_view text) {
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return v.get_object();
}

using fuzz::read;

void set_encryption(std::string_view text) {
  auto b = read<p11::http::SetEncryption>(text);
  if (!b) return;
  core::JsonWriter w;
  w.begin_object();
  w.member("currentPassword", b->current_password);
  w.key("enabled").boolean(b->enabled);
  w.member("code", b->code);
  w.end_object();
  auto back = read<p11::http::SetEncryption>(w.view());
  FUZZ_CHECK(back && back->current_password == b->current_password && back->enabled == b->enabled &&
             back->code == b->code);
}

void add_key(std::string_view text) {
  auto b = read<p11::http::AddKey>(text);
  if (!b) return;
  if (auto o = as_object(text)) {
    FUZZ_CHECK(!(o->contains("publicKey") && o->contains("certificate")));
    for (auto name : {"publicKey", "certificate"})
      if (const auto* v = o->if_contains(name); v && v->is_string())
        FUZZ_CHECK(b->public_key == std::string_view(v->get_string()));
  }
  core::JsonWriter w;
  w.begin_object();
  w.member("currentPassword", b->current_password);
  w.member("certificate", b->public_key);
  w.member("code", b->code);
  w.end_object();
  auto back = read<p11::http::AddKey>(w.view());
  FUZZ_CHECK(back && back->current_password == b->current_password && back->public_key == b->public_key &&
             back->code == b->code);
}

void remove_key(std::string_view text) {
  auto b = read<p11::http::RemoveKey>(text);
  if (!b) return;
  core::JsonWriter w;
  w.begin_object();
  w.member("currentPassword", b->current_password);
  w.member("fingerprint", b->fingerprint);
  w.member("code", b->code);
  w.end_object();
  auto back = read<p11::http::RemoveKey>(w.view());
  FUZZ_CHECK(back && back->current_password == b->current_password && back->fingerprint == b->fingerprint &&
             back->code == b->code);
}

void assist_config(std::string_view text) {
  auto b = read<assist::http::SetConfigRequest>(text);
  if (!b) return;
  auto o = as_object(text);
  if (o) FUZZ_CHECK(o->contains("password"));
  core::JsonWriter w;
  w.begin_object();
  w.member("password", b->password);
  w.member("code", b->code);
  if (b->delivery) w.member("delivery", *b->delivery);
  w.member("endpoint", b->endpoint);
  w.member("model", b->model);
  w.key("external").boolean(b->external);
  if (b->api_key) w.member("apiKey", *b->api_key);
  w.key("declineOperator").boolean(b->decline_operator);
  w.end_object();
  auto back = read<assist::http::SetConfigRequest>(w.view());
  FUZZ_CHECK(back && back->password == b->password && back->code == b->code && back->delivery == b->delivery &&
             back->endpoint == b->endpoint && back->model == b->model && back->external == b->external &&
             back->api_key == b->api_key && back->decline_operator == b->decline_operator);
}

void assist_remove(std::string_view text) {
  auto b = read<assist::http::RemoveRequest>(text);
  if (!b) return;
  auto o = as_object(text);
  if (o) FUZZ_CHECK(o->contains("password"));
}

void assist_draft(std::string_view text) {
  auto b = read<assist::http::DraftRequest>(text);
  if (!b) return;
  auto o = as_object(text);
  if (o) FUZZ_CHECK(o->contains("task"));
  core::JsonWriter w;
  w.begin_object();
  w.member("task", b->task);
  w.member("original", b->original);
  w.member("instruction", b->instruction);
  w.member("draft", b->draft);
  w.key("attempt").uint64(b->attempt);
  w.key("sendPlaintextToServer").boolean(b->send_plaintext_to_server);
  w.end_object();
  auto back = read<assist::http::DraftRequest>(w.view());
  FUZZ_CHECK(back && back->task == b->task && back->original == b->original &&
             back->instruction == b->instruction && back->draft == b->draft && back->attempt == b->attempt &&
             back->send_plaintext_to_server == b->send_plaintext_to_server);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view text = fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0: set_encryption(text); break;
    case 1: add_key(text); break;
    case 2: remove_key(text); break;
    case 3: assist_config(text); break;
    case 4: assist_remove(text); break;
    default: assist_draft(text); break;
  }
  return 0;
}
