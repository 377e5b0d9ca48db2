/*
 * Turns one POST request into a stored group. The tenant comes from the route and the rest from
 * the JSON body, and the registry's result goes back as a 201 with the encoded record or as a
 * problem document.
 */
#include "admin/registry/routes.hpp"

#include "admin/problem.hpp"
#include "admin/registry/bodies.hpp"
#include "http/extract.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace mirvak::admin::groups_api {

boost::asio::awaitable<http::Response> create_group(const ProvisionRegistry& registry, http::Request& req) {
  auto tenant = req.param("tenant_id");
  if (!tenant) co_return http::Response::text(500, "No paths parameters found for matched route");
  auto body = co_await http::json<GroupCreate>(req);
  // The extractor's error is already a response, so it is answered as it stands.
  if (!body) co_return std::move(body).error();
  auto group = co_await registry.create_group(std::string(*tenant), std::move(body->address),
                                              std::move(body->owner), std::move(body->display_name),
                                              std::move(body->members), body->posting);
  if (!group) co_return problem_of(group.error());
  co_return http::Response::json(201, group->encode());
}

}  // namespace mirvak::admin::groups_api
