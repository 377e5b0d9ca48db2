// The error of the mail-authentication library.
#pragma once

#include <string>

namespace mirvak::mailauth {

struct MailAuthError {
  enum class Kind { KeyLoad, Sign };
  Kind kind;
  std::string text;
  static MailAuthError key_load(std::string t) { return {Kind::KeyLoad, std::move(t)}; }
  static MailAuthError sign(std::string t) { return {Kind::Sign, std::move(t)}; }
  // "key load: {}" / "sign: {}".
  std::string message() const { return (kind == Kind::KeyLoad ? "key load: " : "sign: ") + text; }
};

}  // namespace mirvak::mailauth
