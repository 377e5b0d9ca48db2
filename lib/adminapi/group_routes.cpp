#include "adminapi/group_routes.hpp"

#include "admin/registry/bodies.hpp"
#include "adminapi/problem.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "http/extract.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace mirvak::adminapi::groups_api {

namespace {
constexpr std::string_view kTarget = "mirvak_admin::groups_api";
}  // namespace

void json_fields(core::JsonFields& f, GroupPatch& r) {
  f.optional("members", r.members);
  f.optional("posting", r.posting);
  f.optional("displayName", r.display_name);
}

boost::asio::awaitable<http::Response> create_group(const admin::ProvisionRegistry& registry, http::Request& req) {
  auto tenant = req.param("tenant_id");
  if (!tenant) co_return http::Response::text(500, "No paths parameters found for matched route");
  auto body = co_await http::json<admin::GroupCreate>(req);
  if (!body) co_return std::move(body).error();
  auto group = co_await registry.create_group(std::string(*tenant), std::move(body->address),
                                              std::move(body->owner), std::move(body->display_name),
                                              std::move(body->members), body->posting);
  if (!group) co_return problem_of(group.error());
  MIRVAK_INFO(kTarget, "created a distribution group", {"group", group->address},
              {"members", static_cast<std::uint64_t>(group->members.size())});
  core::JsonWriter w;
  write_group_view(w, *group);
  co_return http::Response::json(201, w.take());
}

namespace {
struct ListQuery {
  std::optional<std::uint64_t> limit;
  std::optional<std::string> cursor;
};
void form_fields(http::FormFields& f, ListQuery& q) {
  f.optional("limit", q.limit);
  f.optional("cursor", q.cursor);
}
}  // namespace

void write_group_view(core::JsonWriter& w, const admin::GroupRecord& g) {
  w.begin_object()
      .member("id", g.id)
      .member("address", g.address)
      .member("domain", g.domain)
      .member("displayName", g.display_name)
      .member("owner", g.owner)
      .member("posting", g.posting)
      .member("members", g.members)
      .member("memberCount", static_cast<std::uint64_t>(g.members.size()))
      .member("createdAt", g.created_at)
      .end_object();
}

http::Response not_found(std::string_view address) {
  core::JsonWriter w;
  w.begin_object()
      .member("detail", "no such group: " + std::string(address))
      .member("status", 404)
      .member("title", "not found")
      .member("type", "about:blank")
      .end_object();
  return http::Response::json(404, w.take());
}

boost::asio::awaitable<http::Response> list_groups(const admin::ProvisionRegistry& registry, http::Request& req) {
  co_return co_await list_groups(registry, req, nullptr);
}

boost::asio::awaitable<http::Response> list_groups(
    const admin::ProvisionRegistry& registry, http::Request& req,
    std::function<std::expected<bool, http::Response>(const admin::GroupRecord&)> keep) {
  auto tenant = req.param("tenant_id");
  if (!tenant) co_return http::Response::text(500, "No paths parameters found for matched route");
  auto q = http::query<ListQuery>(req);
  if (!q) co_return std::move(q).error();
  auto page = co_await registry.list_groups(std::string(*tenant), q->limit.value_or(50), q->cursor);
  if (!page) co_return problem_of(page.error());
  core::JsonWriter w;
  w.begin_object().key("items").begin_array();
  for (const auto& g : page->items) {
    if (keep) {
      auto kept = keep(g);
      if (!kept) co_return std::move(kept).error();
      if (!*kept) continue;
    }
    write_group_view(w, g);
  }
  w.end_array().member("nextCursor", page->next_cursor).end_object();
  co_return http::Response::json(200, w.take());
}

boost::asio::awaitable<http::Response> get_group(const admin::ProvisionRegistry& registry, http::Request& req) {
  auto tenant = req.param("tenant_id");
  auto address = req.param("address");
  if (!tenant || !address) co_return http::Response::text(500, "No paths parameters found for matched route");
  auto entry = co_await registry.resolve_address(core::to_lower_full(*address));
  if (!entry) co_return problem_of(entry.error());
  const admin::GroupRecord* g = *entry ? (*entry)->group() : nullptr;
  if (!g || g->tenant_id != *tenant) co_return not_found(*address);
  core::JsonWriter w;
  write_group_view(w, *g);
  co_return http::Response::json(200, w.take());
}

boost::asio::awaitable<http::Response> patch_group(const admin::ProvisionRegistry& registry, http::Request& req) {
  auto tenant = req.param("tenant_id");
  auto address = req.param("address");
  if (!tenant || !address) co_return http::Response::text(500, "No paths parameters found for matched route");
  auto body = co_await http::json<GroupPatch>(req);
  if (!body) co_return std::move(body).error();
  const std::string normalised = admin::normalise_address(*address);
  // The member checks come before the group is looked up.
  std::optional<std::vector<std::string>> members;
  if (body->members) {
    auto checked = admin::normalise_members(*body->members);
    if (!checked) co_return problem_of(checked.error());
    if (std::find(checked->begin(), checked->end(), normalised) != checked->end())
      co_return problem_of(admin::AdminError::invalid("a group cannot be its own member"));
    members = std::move(*checked);
  }
  std::optional<std::string> display_name;
  if (body->display_name) display_name = std::string(core::trim_white_space(*body->display_name));
  auto changed = co_await registry.update_group(std::string(*tenant), normalised, std::move(members), body->posting,
                                                std::move(display_name));
  if (!changed) co_return problem_of(changed.error());
  if (!*changed) co_return not_found(*address);
  core::JsonWriter w;
  write_group_view(w, **changed);
  co_return http::Response::json(200, w.take());
}

boost::asio::awaitable<http::Response> delete_group(const admin::ProvisionRegistry& registry, http::Request& req) {
  auto tenant = req.param("tenant_id");
  auto address = req.param("address");
  if (!tenant || !address) co_return http::Response::text(500, "No paths parameters found for matched route");
  auto removed = co_await registry.delete_group(std::string(*tenant), admin::normalise_address(*address));
  if (!removed) co_return problem_of(removed.error());
  if (!*removed) co_return not_found(*address);
  MIRVAK_INFO(kTarget, "deleted a distribution group", {"group", *address});
  co_return http::Response::empty(204);
}

}  // namespace mirvak::adminapi::groups_api
