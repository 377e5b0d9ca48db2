// The stored layers of the settings: `SettingsMap` (one scope's layers, kept
// as the platform settings record and as the "settings" member of domain and
// account records) and `PlatformDefaults` (the platform values seeded from
// the environment at start-up).
//
// Neither type locks: their owners guard them.
#pragma once

#include "core/json.hpp"
#include "settings/setting.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace mirvak::settings {

// Key-to-layer map ordered by the bytes of the key. Keys are kept as written:
// a key that is not (or no longer) in the registry survives a read and a write.
class SettingsMap {
 public:
  using Map = std::map<std::string, Layer, std::less<>>;

  std::optional<Layer> get(const Setting& setting) const { return get(setting.key); }
  std::optional<Layer> get(std::string_view key) const;
  // Stores the layer under the key, replacing an earlier one.
  void set(const Setting& setting, Layer layer) { set(setting.key, layer); }
  void set(std::string_view key, Layer layer);
  // Removes the key; true when a layer was present.
  bool clear(const Setting& setting) { return clear(setting.key); }
  bool clear(std::string_view key);

  bool empty() const { return map_.empty(); }
  std::size_t size() const { return map_.size(); }
  Map::const_iterator begin() const { return map_.begin(); }
  Map::const_iterator end() const { return map_.end(); }

  friend bool operator==(const SettingsMap&, const SettingsMap&) = default;

 private:
  Map map_;
};

// The platform values the environment configured at start-up, by row key.
// Filled once at start-up, then shared read-only.
class PlatformDefaults {
 public:
  std::optional<Value> get(const Setting& setting) const;
  void set(const Setting& setting, Value value);
  void erase(const Setting& setting);
  bool empty() const { return map_.empty(); }

 private:
  std::map<std::string, Value, std::less<>> map_;
};

// JSON forms. A layer is {"value":V} or {"value":V,"locked":true} (an
// unlocked layer has no "locked" member); reading also takes [V] and
// [V, locked], ignores unknown members and requires "value". A map is one
// object of key -> layer, written compact in ascending byte order of key.
std::expected<void, core::JsonError> read_json_value(core::JsonValue v, Layer& out);
void write_json(core::JsonWriter& w, const Layer& layer);
std::expected<void, core::JsonError> read_json_value(core::JsonValue v, SettingsMap& out);
void write_json(core::JsonWriter& w, const SettingsMap& map);

// The platform input of resolution: the stored platform layer's value when
// the platform record holds the key, else the seeded default, else none.
std::optional<Value> platform_input(const Setting& setting, const SettingsMap* stored,
                                    const PlatformDefaults* defaults);

}  // namespace mirvak::settings
