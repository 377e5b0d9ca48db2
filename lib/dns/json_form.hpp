// Reading the JSON form of the model from an already parsed document (the
// zone feed reads its "zones" member with it).
#pragma once

#include <expected>

#include "core/json.hpp"
#include "dns/model.hpp"

namespace mirvak::dns {

std::expected<void, core::JsonError> read_zone(core::JsonValue v, Zone& out);
std::expected<void, core::JsonError> read_record(core::JsonValue v, Record& out);
std::expected<void, core::JsonError> read_rdata(core::JsonValue v, Rdata& out);

void write_json(core::JsonWriter& w, const Zone& zone);
void write_json(core::JsonWriter& w, const Record& record);
void write_json(core::JsonWriter& w, const Rdata& rdata);

}  // namespace mirvak::dns
