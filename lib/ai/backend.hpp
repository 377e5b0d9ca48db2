// The AI gateway's vocabulary: an inference backend, a tenant's consent to
// send mail content to an outside provider, and the purpose of a request.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mirvak::ai {

namespace backend {

// One chat-completions endpoint. `api_key` is present exactly for external
// backends (it may be present and empty); it is a secret and is never logged
// (Backend has no formatter on purpose).
struct Backend {
  std::string name;      // label in the cache key: "configured", "account"
  std::string endpoint;  // base URL; "/chat/completions" is appended
  std::string model;     // sent in every request body
  std::optional<std::string> api_key;
  bool external = false;  // an outside provider: used only with the tenant's consent

  // A service run by the operator: no key, not external.
  static Backend self_hosted(std::string name, std::string endpoint, std::string model);
  // An outside provider reached with `key`.
  static Backend external_provider(std::string name, std::string endpoint, std::string model, std::string key);
};

}  // namespace backend

using backend::Backend;

// A tenant's opt-in to outside processing. Only `tenant` is compared; the
// reference is the operator's and is carried as it is.
struct ExternalConsent {
  std::string tenant;
  std::string reference;
};

// What an inference request is for; it picks the system message, the
// temperature and whether the answer may be cached.
enum class Purpose { Classify, ThreatIntent, DraftReply, Summarize };

// "classify", "threat_intent", "draft_reply", "summarize".
std::string_view purpose_name(Purpose purpose);

}  // namespace mirvak::ai
