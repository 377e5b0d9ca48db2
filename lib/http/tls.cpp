/*
 * Turns PEM text into a server-side TLS context and lets the certificate be swapped while
 * listeners run. build() checks the chain, key and client CA and fills a new context; install()
 * then copies the identity out of that context into a slot shared by reference, and hangs a
 * reference to the slot on the context. At handshake time a certificate callback reads the slot,
 * so a context handed out earlier presents the newest identity. Errors come back as strings, and
 * shared state changes only in install(), after build() has succeeded.
 */
#include "http/tls.hpp"

#include "core/crypto.hpp"
#include "net/tls_policy.hpp"

#include <boost/asio/ssl/context.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace mirvak::http {

namespace ssl = boost::asio::ssl;

namespace {

std::string openssl_error() { return core::openssl_error("unknown TLS error"); }

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// Text without a certificate gives an empty vector, not an error; build() turns that into its own
// message. The BIO reads the caller's memory without copying it, so pem must stay alive during the
// call.
std::vector<X509Ptr> read_certificates(std::string_view pem) {
  std::vector<X509Ptr> out;
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  for (;;) {
    X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (!x) break;
    out.emplace_back(x);
  }
  ERR_clear_error();  // the end of the text reads as an error
  return out;
}

// ALPN: "h2" first when HTTP/2 is on, else "http/1.1"; no overlap: no ALPN.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned int inlen, void* arg) {
  const bool h2 = arg != nullptr;
  // The client's list is a run of length-prefixed names. For 2 "h2" 8 "http/1.1" inlen is 12: i
  // goes 0, 3, 12, and the second name fits because 3 + 1 + 8 is not above 12. The result points
  // into that list, so nothing is allocated.
  auto offered = [&](std::string_view proto) -> const unsigned char* {
    for (unsigned i = 0; i < inlen;) {
      unsigned len = in[i];
      if (i + 1 + len > inlen) break;
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == proto) return in + i + 1;
      i += 1 + len;
    }
    return nullptr;
  };
  if (h2) {
    if (auto p = offered("h2")) {
      *out = p;
      *outlen = 2;
      return SSL_TLSEXT_ERR_OK;
    }
  }
  if (auto p = offered("http/1.1")) {
    *out = p;
    *outlen = 8;
    return SSL_TLSEXT_ERR_OK;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

std::expected<std::shared_ptr<ssl::context>, std::string> build(std::string_view chain_pem, std::string_view key_pem,
                                                                std::optional<std::string_view> ca_pem,
                                                                const TlsOptions& options, std::string_view cert_label,
                                                                std::string_view key_label, std::string_view ca_label) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
  SSL_CTX* native = ctx->native_handle();
  if (!net::apply_server_tls_policy(native)) return std::unexpected("TLS policy: " + openssl_error());
  if (ca_pem) {
    auto cas = read_certificates(*ca_pem);
    if (cas.empty()) return std::unexpected(std::string(ca_label) + ": no certificates — every client would be refused");
    X509_STORE* store = SSL_CTX_get_cert_store(native);
    // The store serves verification; names is the list of CA subjects sent to clients in the
    // certificate request. It belongs to this function until SSL_CTX_set_client_CA_list takes it,
    // so the error path inside the loop frees it.
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    for (auto& ca : cas) {
      if (X509_STORE_add_cert(store, ca.get()) != 1) {
        sk_X509_NAME_pop_free(names, X509_NAME_free);
        return std::unexpected(std::string(ca_label) + ": " + openssl_error());
      }
      sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(ca.get())));
    }
    SSL_CTX_set_client_CA_list(native, names);
    // SSL_VERIFY_PEER alone asks for a certificate but lets a client without one through; the
    // second flag makes that handshake fail.
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // Sessions are not resumed across identities of different listeners.
    static const unsigned char sid[] = "mirvak-http";
    SSL_CTX_set_session_id_context(native, sid, sizeof sid - 1);
  }
  auto chain = read_certificates(chain_pem);
  if (chain.empty()) return std::unexpected(std::string(cert_label) + ": no certificate");
  std::unique_ptr<BIO, BioDeleter> kbio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  std::unique_ptr<EVP_PKEY, KeyDeleter> key(PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!key) return std::unexpected(std::string(key_label) + ": no private key");
  if (SSL_CTX_use_certificate(native, chain[0].get()) != 1)
    return std::unexpected("server certificate and key do not match: " + openssl_error());
  for (std::size_t i = 1; i < chain.size(); ++i) {
    // The context takes over this reference without adding its own, while the vector still drops
    // the one it holds, so a second is needed. On failure nothing was taken and it is given back.
    X509_up_ref(chain[i].get());
    if (SSL_CTX_add_extra_chain_cert(native, chain[i].get()) != 1) {
      X509_free(chain[i].get());
      return std::unexpected("server certificate and key do not match: " + openssl_error());
    }
  }
  if (SSL_CTX_use_PrivateKey(native, key.get()) != 1 || SSL_CTX_check_private_key(native) != 1)
    return std::unexpected("server certificate and key do not match: " + openssl_error());
  SSL_CTX_set_alpn_select_cb(native, select_alpn, options.http2 ? reinterpret_cast<void*>(1) : nullptr);
  return ctx;
}

std::expected<std::string, std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(path + ": " + std::strerror(errno));
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::unexpected(path + ": read failed");
  return s.str();
}

}  // namespace

std::expected<std::shared_ptr<TlsConfig>, std::string> TlsConfig::from_pem(std::string_view cert_chain_pem,
                                                                           std::string_view key_pem,
                                                                           std::optional<std::string_view> client_ca_pem,
                                                                           TlsOptions options) {
  auto config = std::make_shared<TlsConfig>(options);
  if (auto r = config->replace_pem(cert_chain_pem, key_pem, client_ca_pem); !r) return std::unexpected(r.error());
  return config;
}

std::expected<std::shared_ptr<TlsConfig>, std::string> TlsConfig::from_files(
    const std::string& cert_path, const std::string& key_path, const std::optional<std::string>& client_ca_path,
    TlsOptions options) {
  auto config = std::make_shared<TlsConfig>(options);
  if (auto r = config->replace_files(cert_path, key_path, client_ca_path); !r) return std::unexpected(r.error());
  return config;
}

// The identity new handshakes get: the leaf, its chain and the key.
struct TlsConfig::Slot {
  // Holds one reference to each member and drops them on destruction; the free functions accept
  // null, so a partly filled Identity can be destroyed too. Once published it is not modified: a
  // replacement installs a new one.
  struct Identity {
    X509* leaf = nullptr;
    STACK_OF(X509)* chain = nullptr;
    EVP_PKEY* key = nullptr;
    ~Identity() {
      X509_free(leaf);
      sk_X509_pop_free(chain, X509_free);
      EVP_PKEY_free(key);
    }
  };
  std::mutex mu;
  std::shared_ptr<const Identity> current;
};

namespace {

// Each context keeps its own reference to the slot (freed with the context).
int slot_index() {
  // The index is registered once for the process, on first use. OpenSSL calls the lambda when a
  // context is freed; for a context that never got a holder ptr is null, and delete does nothing.
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<std::shared_ptr<TlsConfig::Slot>*>(ptr);
      });
  return index;
}

// At each handshake: present the slot's current identity.
int present_current(SSL* ssl, void*) {
  auto* holder =
      static_cast<std::shared_ptr<TlsConfig::Slot>*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), slot_index()));
  // Returning 1 without setting anything lets the handshake go on with the certificate loaded in
  // the context itself.
  if (!holder || !*holder) return 1;
  std::shared_ptr<const TlsConfig::Slot::Identity> id;
  {
    // The lock covers only the copy of the pointer. The copy keeps the identity alive through the
    // call below even if another thread replaces it meanwhile.
    std::lock_guard lock((*holder)->mu);
    id = (*holder)->current;
  }
  if (!id) return 1;
  // The final 1 asks for override: the connection already carries the context's certificate, and
  // without it the call would refuse to overwrite that. Returning 0 aborts the handshake.
  return SSL_use_cert_and_key(ssl, id->leaf, id->key, id->chain, 1) == 1 ? 1 : 0;
}

}  // namespace

TlsConfig::TlsConfig(TlsOptions options) : options_(options), slot_(std::make_shared<Slot>()) {}

std::expected<void, std::string> TlsConfig::install(std::shared_ptr<ssl::context> ctx) {
  SSL_CTX* native = ctx->native_handle();
  auto id = std::make_shared<Slot::Identity>();
  X509* leaf = SSL_CTX_get0_certificate(native);
  EVP_PKEY* key = SSL_CTX_get0_privatekey(native);
  STACK_OF(X509)* extra = nullptr;
  SSL_CTX_get_extra_chain_certs(native, &extra);
  if (!leaf || !key) return std::unexpected(std::string("server certificate and key do not match: no identity"));
  // The getters above lend pointers owned by the context, so the Identity takes references of its
  // own; it may outlive the context.
  X509_up_ref(leaf);
  id->leaf = leaf;
  EVP_PKEY_up_ref(key);
  id->key = key;
  id->chain = extra ? X509_chain_up_ref(extra) : sk_X509_new_null();
  // The context owns this heap copy of the shared pointer once SSL_CTX_set_ex_data succeeds, and
  // the slot_index() callback deletes it. On failure it has to be deleted here.
  auto* holder = new std::shared_ptr<Slot>(slot_);
  if (SSL_CTX_set_ex_data(native, slot_index(), holder) != 1) {
    delete holder;
    return std::unexpected("TLS context: " + openssl_error());
  }
  SSL_CTX_set_cert_cb(native, present_current, nullptr);
  // mu_ is taken before the slot's mutex and held over both updates, so two replacements at once
  // cannot leave context_ from one and the identity from the other. Handshakes take only the
  // slot's mutex.
  std::lock_guard lock(mu_);
  {
    std::lock_guard slot_lock(slot_->mu);
    slot_->current = std::move(id);
  }
  context_ = std::move(ctx);
  return {};
}

// The identity and the client CA are replaced together: a call without client_ca_pem yields a
// context that asks for no client certificate, even if the one before it did.
std::expected<void, std::string> TlsConfig::replace_pem(std::string_view cert_chain_pem, std::string_view key_pem,
                                                        std::optional<std::string_view> client_ca_pem) {
  auto ctx = build(cert_chain_pem, key_pem, client_ca_pem, options_, "certificate", "key", "client CA");
  if (!ctx) return std::unexpected(ctx.error());
  return install(std::move(*ctx));
}

std::expected<void, std::string> TlsConfig::replace_files(const std::string& cert_path, const std::string& key_path,
                                                          const std::optional<std::string>& client_ca_path) {
  std::optional<std::string> ca;
  if (client_ca_path) {
    auto text = read_file(*client_ca_path);
    if (!text) return std::unexpected(text.error());
    ca = std::move(*text);
  }
  auto chain = read_file(cert_path);
  if (!chain) return std::unexpected(chain.error());
  auto key = read_file(key_path);
  if (!key) return std::unexpected(key.error());
  // ca_view points into ca, which therefore has to live until build() returns.
  std::optional<std::string_view> ca_view;
  if (ca) ca_view = *ca;
  auto ctx = build(*chain, *key, ca_view, options_, cert_path, key_path, client_ca_path.value_or(""));
  if (!ctx) return std::unexpected(ctx.error());
  return install(std::move(*ctx));
}

std::shared_ptr<ssl::context> TlsConfig::context() const {
  std::lock_guard lock(mu_);
  return context_;
}

}  // namespace mirvak::http
