/*
 * Looks up, replaces and removes settings by key in two ordered maps, and picks the platform value
 * from them. Results are copies, so a later change to a map does not alter a value already handed
 * out.
 */
#include "settings/settings_map.hpp"

namespace mirvak::settings {

std::optional<Layer> SettingsMap::get(std::string_view key) const {
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

void SettingsMap::set(std::string_view key, Layer layer) {
  // The map's transparent comparison lets find take the view directly; a string is built only for
  // a new key.
  auto it = map_.find(key);
  if (it == map_.end()) {
    map_.emplace(std::string(key), layer);
  } else {
    it->second = layer;
  }
}

bool SettingsMap::clear(std::string_view key) {
  auto it = map_.find(key);
  if (it == map_.end()) return false;
  map_.erase(it);
  return true;
}

std::optional<Value> PlatformDefaults::get(const Setting& setting) const {
  auto it = map_.find(setting.key);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

void PlatformDefaults::erase(const Setting& setting) {
  if (auto it = map_.find(setting.key); it != map_.end()) map_.erase(it);
}

void PlatformDefaults::set(const Setting& setting, Value value) {
  auto it = map_.find(setting.key);
  if (it == map_.end()) {
    map_.emplace(std::string(setting.key), value);
  } else {
    it->second = value;
  }
}

std::optional<Value> platform_input(const Setting& setting, const SettingsMap* stored,
                                    const PlatformDefaults* defaults) {
  if (stored) {
    // A stored layer hides the default even if its value does not fit the row, since nothing is
    // validated here. Its lock is dropped.
    if (auto layer = stored->get(setting)) return layer->value;
  }
  if (defaults) return defaults->get(setting);
  return std::nullopt;
}

}  // namespace mirvak::settings
