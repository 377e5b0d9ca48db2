// Test helper: the cell map a front cell routes by, written as the feed from
// the control plane writes it.
#pragma once

#include <cstdint>
#include <string>

#include "cells/registry.hpp"
#include "kv/testing/kv_testing.hpp"

namespace mirvak::cells::testing {

// Records `remote` (another cell, with the addresses of its listeners), binds
// `domain` to it at `epoch` and marks the map synced; false when a write fails.
inline bool serve_from(CellRegistry& cells, const CellRecord& remote, const std::string& domain,
                       std::uint64_t epoch = 1) {
  Binding binding;
  binding.tenant = domain;
  binding.cell = remote.id;
  binding.epoch = epoch;
  return kv::testing::run_sync(cells.merge_cell_record(remote)) &&
         kv::testing::run_sync(cells.merge_domain_binding(binding)) && kv::testing::run_sync(cells.mark_map_synced());
}

}  // namespace mirvak::cells::testing
