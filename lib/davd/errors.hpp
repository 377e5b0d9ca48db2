// The DAV server's answers to common failures: store errors, refused
// preconditions (a DAV:error body) and the entity-tag conditions of a write.
#pragma once

#include <string_view>

#include "http/message.hpp"
#include "store/dav/dav.hpp"
#include "store/error.hpp"

namespace mirvak::davd {

inline constexpr std::string_view kLog = "mirvak_davd";

enum class PreconditionNs { Dav, CalDav, CardDav };

struct Precondition {
  PreconditionNs ns = PreconditionNs::Dav;
  std::string_view name;  // e.g. "resource-must-be-null", "valid-calendar-data"
};

// 413 with the sizes for TooLarge; 500 "storage error" for anything else
// (the store's own text is logged, never sent).
http::Response storage_error(const store::StoreError& e);
// 403 with the DAV:error body naming the precondition; the detail goes into
// an XML comment, escaped and with no two hyphens in a row.
http::Response precondition_failed(Precondition p, std::string_view detail);
// If-None-Match "*" -> CreateOnly; else If-Match "*" -> MustExist; else
// If-Match's tag (quotes and W/ removed; empty -> None) -> IfMatch; else None.
store::dav::WriteCondition condition_of(const http::Headers& headers);

}  // namespace mirvak::davd
