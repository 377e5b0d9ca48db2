// What Email/query's "text" and "body" conditions read of a message: the
// display names and addresses of From, To, Cc and Bcc and the decoded
// Subject, then the text of the body as the full preview gives it
// (email/project.hpp, preview_full). "text" reads `head` then `body`,
// "body" reads `body` alone. What the full-text index holds of a message
// comes from these texts too.
#pragma once

#include <string>

namespace mirvak::mime {
class Message;
}  // namespace mirvak::mime

namespace mirvak::jmap {

struct EmailQueryText {
  std::string head;  // from, to, cc, bcc and subject, each followed by a space
  std::string body;
};

// Without `with_body`, `body` is left empty (and not worked out).
EmailQueryText email_query_text(const mime::Message& msg, bool with_body = true);

}  // namespace mirvak::jmap
