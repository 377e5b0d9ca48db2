#include "quorvel/adminapi.hpp"

#include "quorvel/text.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <map>

namespace mirvak::quorvel::adminapi {

namespace json = boost::json;

namespace {

constexpr std::string_view kRoot = "/admin/api";

std::string body_excerpt(const httpc::HttpResponse& r, std::size_t n) { return excerpt(r.body, n); }

const json::value* member(const json::value& v, std::string_view name) {
  if (!v.is_object()) return nullptr;
  return v.as_object().if_contains(json::string_view(name.data(), name.size()));
}

std::optional<std::string> string_member(const json::value& v, std::string_view name) {
  const json::value* m = member(v, name);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return std::string(m->as_string().data(), m->as_string().size());
}

}  // namespace

std::expected<void, std::string> AdminApi::obtain_token(const std::string& client_id, const std::string& client_secret) {
  const std::string body = httpc::form_encode(
      {{"grant_type", "client_credentials"}, {"client_id", client_id}, {"client_secret", client_secret}});
  auto r = httpc::request(addr_, "POST", std::string(kRoot) + "/oauth/token",
                          {{"Content-Type", "application/x-www-form-urlencoded"}}, body, true);
  if (!r) return std::unexpected(r.error());
  if (r->status == 200) {
    auto v = r->json();
    if (!v) return std::unexpected(v.error());
    auto token = string_member(*v, "access_token");
    if (!token) return std::unexpected("token response had no access_token");
    token_ = std::move(*token);
    return {};
  }
  if (r->status == 401)
    return std::unexpected(
        "the admin API refused the client credential (401). The credential in /etc/quorvel/admin.env does not "
        "match what mirvakd loaded — if the file changed after mirvakd started, restart mirvakd.");
  if (r->status == 503)
    return std::unexpected(
        "the admin API answered 503 — mirvakd is running with NO admin client configured (fail-closed). "
        "/etc/quorvel/admin.env must exist and mirvakd must have been restarted after it was written.");
  return std::unexpected("token endpoint answered " + std::to_string(r->status) + ": " + body_excerpt(*r, 300));
}

std::expected<httpc::HttpResponse, std::string> AdminApi::get(const std::string& path) const {
  if (!token_) return std::unexpected("no token — obtain_token first (this is a bug)");
  return httpc::request(addr_, "GET", std::string(kRoot) + path, {{"Authorization", "Bearer " + *token_}},
                        std::nullopt, true);
}

std::expected<httpc::HttpResponse, std::string> AdminApi::post_json(const std::string& path,
                                                                   const json::value& body) const {
  if (!token_) return std::unexpected("no token — obtain_token first (this is a bug)");
  return httpc::request(addr_, "POST", std::string(kRoot) + path,
                        {{"Authorization", "Bearer " + *token_}, {"Content-Type", "application/json"}},
                        json::serialize(body), true);
}

namespace {

// A JSON object with its keys in sorted order (Boost.JSON keeps insertion order).
json::value sorted_object(const std::map<std::string, std::string>& members) {
  json::object o;
  for (const auto& [k, v] : members) o[k] = v;
  return o;
}

}  // namespace

std::expected<std::string, std::string> AdminApi::add_domain(const std::string& name, const std::string& tenant) const {
  auto r = post_json("/domains", sorted_object({{"domain", name}, {"tenant", tenant}}));
  if (!r) return std::unexpected(r.error());
  auto v = r->json();
  if (!v) return std::unexpected(v.error());
  const json::value* ok = member(*v, "ok");
  if (ok != nullptr && ok->is_bool() && ok->as_bool()) return string_member(*v, "domainId").value_or("");
  return std::unexpected("POST /domains refused: " + string_member(*v, "error").value_or("(no error text)"));
}

std::expected<std::optional<std::string>, std::string> AdminApi::find_domain(const std::string& name) const {
  auto r = get("/domains");
  if (!r) return std::unexpected(r.error());
  if (r->status != 200)
    return std::unexpected("GET /domains answered " + std::to_string(r->status) + ": " + body_excerpt(*r, 200));
  auto v = r->json();
  if (!v) return std::unexpected(v.error());
  const json::value* items = member(*v, "items");
  if (items == nullptr || !items->is_array()) return std::optional<std::string>();
  for (const json::value& item : items->as_array()) {
    auto d = string_member(item, "domain");
    if (d && *d == name) return string_member(item, "domainId");
  }
  return std::optional<std::string>();
}

std::expected<std::string, std::string> AdminApi::verify_domain(const std::string& name) const {
  auto r = post_json("/domains/verify", sorted_object({{"domain", name}}));
  if (!r) return std::unexpected(r.error());
  if (r->status != 200)
    return std::unexpected("POST /domains/verify answered " + std::to_string(r->status) + ": " + body_excerpt(*r, 200));
  auto v = r->json();
  if (!v) return std::unexpected(v.error());
  return string_member(*v, "status").value_or("unknown");
}

std::expected<json::value, std::string> AdminApi::expected_dns_records(const std::string& domain_id) const {
  auto r = get("/domains/" + httpc::percent_encode(domain_id) + "/dns-records");
  if (!r) return std::unexpected(r.error());
  if (r->status != 200)
    return std::unexpected("GET /domains/" + domain_id + "/dns-records answered " + std::to_string(r->status) + ": " +
                           body_excerpt(*r, 200));
  return r->json();
}

namespace {

std::optional<std::string> next_cursor(const json::value& page) {
  auto c = string_member(page, "nextCursor");
  if (!c || c->empty()) return std::nullopt;
  return c;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> AdminApi::find_tenant(const std::string& name) const {
  std::string path = "/tenants?limit=50";
  for (int fetched = 0;; ++fetched) {
    if (fetched >= 100) return std::unexpected("tenant listing did not terminate in 100 pages — refusing to loop");
    auto r = get(path);
    if (!r) return std::unexpected(r.error());
    if (r->status != 200)
      return std::unexpected("GET /tenants answered " + std::to_string(r->status) + ": " + body_excerpt(*r, 200));
    auto v = r->json();
    if (!v) return std::unexpected(v.error());
    if (const json::value* items = member(*v, "items"); items != nullptr && items->is_array()) {
      for (const json::value& item : items->as_array()) {
        auto n = string_member(item, "name");
        if (n && *n == name) return string_member(item, "id");
      }
    }
    auto cursor = next_cursor(*v);
    if (!cursor) return std::optional<std::string>();
    path = "/tenants?limit=50&cursor=" + httpc::percent_encode(*cursor);
  }
}

std::expected<std::string, std::string> AdminApi::create_tenant(const std::string& name) const {
  auto r = post_json("/tenants", sorted_object({{"name", name}}));
  if (!r) return std::unexpected(r.error());
  if (r->status == 200 || r->status == 201) {
    auto v = r->json();
    if (!v) return std::unexpected(v.error());
    auto id = string_member(*v, "id");
    if (!id) return std::unexpected("tenant record had no id");
    return *id;
  }
  return std::unexpected("POST /tenants answered " + std::to_string(r->status) + ": " + body_excerpt(*r, 300));
}

std::expected<bool, std::string> AdminApi::account_exists(const std::string& tenant_id,
                                                          const std::string& address) const {
  const std::string base = "/tenants/" + httpc::percent_encode(tenant_id) + "/accounts?limit=50";
  std::string path = base;
  for (int fetched = 0;; ++fetched) {
    if (fetched >= 1000) return std::unexpected("account listing did not terminate — refusing to loop");
    auto r = get(path);
    if (!r) return std::unexpected(r.error());
    if (r->status != 200)
      return std::unexpected("GET /tenants/" + tenant_id + "/accounts answered " + std::to_string(r->status) + ": " +
                             body_excerpt(*r, 200));
    auto v = r->json();
    if (!v) return std::unexpected(v.error());
    if (const json::value* items = member(*v, "items"); items != nullptr && items->is_array()) {
      for (const json::value& item : items->as_array()) {
        auto a = string_member(item, "address");
        if (a && *a == address) return true;
      }
    }
    auto cursor = next_cursor(*v);
    if (!cursor) return false;
    path = base + "&cursor=" + httpc::percent_encode(*cursor);
  }
}

std::expected<void, std::string> AdminApi::create_account(const std::string& tenant_id, const std::string& local_part,
                                                          const std::string& domain, const std::string& display_name,
                                                          const std::optional<std::string>& password) const {
  std::map<std::string, std::string> members{{"displayName", display_name}, {"domain", domain}, {"localPart", local_part}};
  if (password) members["password"] = *password;
  auto r = post_json("/tenants/" + httpc::percent_encode(tenant_id) + "/accounts", sorted_object(members));
  if (!r) return std::unexpected(r.error());
  if (r->status == 200 || r->status == 201) return {};
  return std::unexpected("creating " + local_part + "@" + domain + " answered " + std::to_string(r->status) + ": " +
                         body_excerpt(*r, 300));
}

}  // namespace mirvak::quorvel::adminapi
