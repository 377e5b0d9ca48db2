/*
 * Turns the cell map into JSON and back: encode writes through write_json and decode reads through
 * json_fields, so a new member needs a line in both, an optional one if documents without it must
 * still decode.
 */
#include "cells/snapshot.hpp"

namespace mirvak::cells::cellfeed {

void json_fields(core::JsonFields& f, MapSnapshot& r) {
  f.required("origin", r.origin);
  f.required("cells", r.cells);
  f.required("tenants", r.tenants);
  f.required("domains", r.domains);
  f.optional("digests", r.digests);
}

void write_json(core::JsonWriter& w, const MapSnapshot& r) {
  w.begin_object();
  w.member("origin", r.origin);
  w.member("cells", r.cells);
  w.member("tenants", r.tenants);
  w.member("domains", r.domains);
  w.member("digests", r.digests);
  w.end_object();
}

std::string MapSnapshot::encode() const { return core::to_json(*this); }
std::expected<MapSnapshot, core::JsonError> MapSnapshot::decode(std::string_view json) {
  return core::from_json<MapSnapshot>(json);
}

}  // namespace mirvak::cells::cellfeed
