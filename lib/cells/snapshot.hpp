// The published cell map: the document a cell serves at GET "/cellmap" and
// its peers read. Written compact with all five members in order; read with
// members in any order, unknown members skipped, "digests" optional, and one
// element that does not decode failing the whole document.
#pragma once

#include "cells/digest.hpp"
#include "cells/records.hpp"
#include "core/json.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::cells::cellfeed {

struct MapSnapshot {
  std::string origin;
  std::vector<CellRecord> cells;
  std::vector<Binding> tenants;
  std::vector<Binding> domains;
  std::vector<RecipientDigest> digests;

  // Compact JSON, all five members in order.
  std::string encode() const;
  // The peer's reading rules: digests may be absent; one bad element fails
  // the whole document.
  static std::expected<MapSnapshot, core::JsonError> decode(std::string_view json);
};
void json_fields(core::JsonFields& f, MapSnapshot& r);
void write_json(core::JsonWriter& w, const MapSnapshot& r);

}  // namespace mirvak::cells::cellfeed
