// The line-protocol listeners of start-up: IMAP, POP3 and ManageSieve, each
// with its implicit-TLS form. One set-up serves all three: the server gets
// the cell router, the shared connection limiter, the cross-cell proxy of
// MIRVAK_CELL_PROXY_CA (read once) and the TLS state, then binds its plain
// address and, when TLS is configured and its address is set, its TLS one.
#include "admission.hpp"
#include "stages.hpp"

#include "core/log.hpp"
#include "http/tls.hpp"

#include <string_view>

namespace mirvak::daemon {
namespace {

namespace env = core::env;

// One listener of a line server: its address, its "listening" line and the
// field that line names the bound address in.
struct LineAddress {
  std::string addr;
  std::string_view message;
  std::string_view field;
};

// What differs between the three servers.
struct LineListenerSpec {
  std::string_view tag;             // in the proxy's error: "MIRVAK_CELL_PROXY_CA (<tag>): "
  std::string_view proxy_message;   // INFO once the proxy is on; empty: no line
  LineAddress plain;
  LineAddress implicit_tls;         // bound only with the TLS state and a non-empty address
};

// The shared parts of every line server's set-up.
struct LineListenerContext {
  const boost::asio::any_io_executor& ex;
  const cells::CellRegistry& cells;
  const std::shared_ptr<const hygiene::ConnLimiter>& limiter;
  const std::optional<std::string>& proxy_ca;  // none when unset or only white space
  const std::shared_ptr<http::TlsConfig>& tls;
};

// "host:port" with the port the listener was bound on.
std::string bound_address(const std::string& addr, std::uint16_t port) {
  return addr.substr(0, addr.rfind(':')) + ":" + std::to_string(port);
}

// The variable that sets a listener's address: its log field in upper case.
std::string variable_of(const LineAddress& a) {
  std::string name = "MIRVAK_";
  for (char c : a.field) name.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  return name;
}

template <class Server>
MainResult start_line_server(Server& server, const LineListenerSpec& spec, const LineListenerContext& ctx) {
  server.with_cell_router(ctx.cells);
  if (ctx.limiter) server.with_conn_limiter(ctx.limiter);
  if (ctx.proxy_ca) {
    if (auto proxied = server.enable_proxy(*ctx.proxy_ca); !proxied)
      return std::unexpected(fail("MIRVAK_CELL_PROXY_CA (" + std::string(spec.tag) + "): " + proxied.error()));
    if (!spec.proxy_message.empty()) MIRVAK_INFO(kTarget, spec.proxy_message);
  }
  if (ctx.tls) server.with_tls(ctx.tls->context());
  auto bound = server.listen(ctx.ex, spec.plain.addr, false);
  if (!bound) return std::unexpected(listen_failure(variable_of(spec.plain), spec.plain.addr, bound.error()));
  announce_listening(kTarget, spec.plain.message, {{spec.plain.field, bound_address(spec.plain.addr, *bound)}});
  if (ctx.tls && !spec.implicit_tls.addr.empty()) {
    auto tls_bound = server.listen(ctx.ex, spec.implicit_tls.addr, true);
    if (!tls_bound)
      return std::unexpected(
          listen_failure(variable_of(spec.implicit_tls), spec.implicit_tls.addr, tls_bound.error()));
    announce_listening(kTarget, spec.implicit_tls.message,
                       {{spec.implicit_tls.field, bound_address(spec.implicit_tls.addr, *tls_bound)}});
  }
  return MainResult{};
}

}  // namespace

StageResult<std::unique_ptr<LineServers>> start_line_listeners(const StartupContext& startup, const Addresses& addrs,
                                                               const Storage& storage, const Registries& registries,
                                                               const InboundChecks& checks,
                                                               const std::shared_ptr<http::TlsConfig>& tls,
                                                               const auth::Credentials& credentials) {
  const env::Source& src = startup.src;
  // The cell-proxy CA of the three session proxies: set when the text is
  // not only white space.
  std::optional<std::string> proxy_ca;
  if (auto ca = env::env_or(src, "MIRVAK_CELL_PROXY_CA", ""); ca.find_first_not_of(" \t\r\n") != std::string::npos)
    proxy_ca = std::move(ca);
  const LineListenerContext ctx{startup.ex, registries.cells, checks.limiter, proxy_ca, tls};

  auto servers = std::make_unique<LineServers>(LineServers{
      .imap = imap::ImapServer(storage.st),
      .pop3 = pop3::Pop3Server(storage.st),
      .sieve = managesieve::ManageSieveServer(credentials),
  });

  // The server-wide connection caps, the body budget (APPEND literals) and
  // the pre-login deadline of POP3 and ManageSieve (IMAP reads its own).
  const ServerAdmission& admission = server_admission(src);
  servers->imap.with_conn_cap(admission.imap).with_body_budget(admission.body_budget, admission.body_shares);
  servers->imap.with_login_caps({admission.imap_per_account, admission.imap_per_tenant, admission.imap_login_per_address});
  servers->pop3.with_conn_cap(admission.pop3)
      .with_session_caps(admission.pop3_per_address, admission.pop3_per_account)
      .with_shares(admission.pop3_per_tenant, admission.pop3_pending_per_address);
  servers->sieve.with_conn_cap(admission.managesieve)
      .with_session_caps(admission.managesieve_per_address, admission.managesieve_per_account)
      .with_shares(admission.managesieve_per_tenant, admission.managesieve_pending_per_address);
  {
    const std::string text = env::env_or(src, "MIRVAK_PRELOGIN_DEADLINE_SECS", "30");
    auto secs = env::parse_u64(text);
    if (!secs || *secs > 86400) {
      MIRVAK_WARN(kTarget, "MIRVAK_PRELOGIN_DEADLINE_SECS is not a number from 0 to 86400; the default 30 applies");
      secs = 30;
    }
    servers->pop3.with_prelogin_deadline(std::chrono::seconds(*secs));
    servers->sieve.with_prelogin_deadline(std::chrono::seconds(*secs));
  }

  // ---- IMAP and IMAPS ------------------------------------------------------
  {
    std::vector<std::string> warnings;
    servers->imap.with_limits(imap::ImapLimits::from_env(src, &warnings));
    for (const auto& w : warnings) MIRVAK_WARN(kTarget, w);
  }
  servers->imap.with_credentials(credentials);
  // Logins for domains another cell serves go there, routed by the daemon's
  // one cell registry (its copies share the fence state the feed keeps).
  if (auto started = start_line_server(servers->imap,
                                       LineListenerSpec{.tag = "imap",
                                                        .proxy_message = "imap cross-cell proxy enabled",
                                                        .plain = {addrs.imap, "imap listening", "imap_addr"},
                                                        .implicit_tls = {env::env_or(src, "MIRVAK_IMAPS_ADDR", ""),
                                                                         "imaps (implicit TLS) listening",
                                                                         "imaps_addr"}},
                                       ctx);
      !started)
    return std::unexpected(started.error());

  // ---- POP3 and POP3S ------------------------------------------------------
  servers->pop3.with_credentials(credentials);
  if (auto started = start_line_server(
          servers->pop3,
          LineListenerSpec{.tag = "pop3",
                           .proxy_message = {},
                           .plain = {env::env_or(src, "MIRVAK_POP3_ADDR", "127.0.0.1:1110"), "pop3 listening",
                                     "pop3_addr"},
                           .implicit_tls = {env::env_or(src, "MIRVAK_POP3S_ADDR", ""), "pop3s (implicit TLS) listening",
                                            "pop3s_addr"}},
          ctx);
      !started)
    return std::unexpected(started.error());

  // ---- ManageSieve and ManageSieve over TLS --------------------------------
  if (auto started = start_line_server(
          servers->sieve,
          LineListenerSpec{.tag = "sieve",
                           .proxy_message = {},
                           .plain = {env::env_or(src, "MIRVAK_MANAGESIEVE_ADDR", "127.0.0.1:14190"),
                                     "managesieve listening", "managesieve_addr"},
                           .implicit_tls = {env::env_or(src, "MIRVAK_MANAGESIEVE_TLS_ADDR", ""),
                                            "managesieve (implicit TLS) listening", "managesieve_tls_addr"}},
          ctx);
      !started)
    return std::unexpected(started.error());
  return servers;
}

}  // namespace mirvak::daemon
