// The multistatus document of PROPFIND, PROPPATCH and REPORT answers, built
// as text. Property values are XML fragments written unchanged: whoever
// supplies a value escapes its text parts with `escape`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dav/xml.hpp"

namespace mirvak::dav {

// The namespace of getctag, declared with the prefix CS.
inline constexpr std::string_view kNsCalendarServer = "http://calendarserver.org/ns/";
// Sync tokens and ctags: this base, "/ns/sync/", the collection's
// incarnation and "/" (collections made before incarnations were kept have
// none), and the counter in decimal.
inline constexpr std::string_view kSyncTokenBase = "https://mirvak.invalid";

// kSyncTokenBase + "/ns/sync/" + the counter.
std::string sync_token_text(std::uint64_t counter);
// kSyncTokenBase + "/ns/sync/" + incarnation + "/" + the counter; the form
// without an incarnation when it is empty.
std::string sync_token_text(std::uint64_t counter, std::string_view incarnation);

// XML text: & < > " ' as entities; control characters other than tab,
// line feed and carriage return dropped.
std::string escape(std::string_view text);
void escape_into(std::string& out, std::string_view text);

struct DavResponse {
  std::string href;
  std::vector<std::pair<PropName, std::optional<std::string>>> props;
  std::optional<std::string> status;
  // The response's whole text, when it was written ahead (response_xml);
  // a multistatus without a selection then takes it as it is.
  std::optional<std::string> xml;

  explicit DavResponse(std::string href_) : href(std::move(href_)) {}
  // A found property (its value an XML fragment).
  DavResponse& with_prop(std::string_view ns, std::string_view name, std::string value);
  // A property asked for and not found.
  DavResponse& without_prop(std::string_view ns, std::string_view name);
};

// The text a response adds to a multistatus without a selection.
std::string response_xml(const DavResponse& r);

class MultiStatus {
 public:
  void push(DavResponse r) { responses_.push_back(std::move(r)); }
  MultiStatus& selected_by(std::optional<PropRequest> selection) {
    selection_ = std::move(selection);
    return *this;
  }
  void set_sync_token(std::string token) { sync_token_ = std::move(token); }
  const std::vector<DavResponse>& responses() const { return responses_; }
  std::string to_xml() const;

 private:
  std::optional<PropRequest> selection_;
  std::vector<DavResponse> responses_;
  std::optional<std::string> sync_token_;
};

// "<P:name>" / "</P:name>" / "<P:name/>" for the four prefixed namespaces,
// else the local name declaring its namespace as the default.
void open_tag(std::string& out, const PropName& name);
void close_tag(std::string& out, const PropName& name);
void empty_tag(std::string& out, const PropName& name);

}  // namespace mirvak::dav
