#include "listening.hpp"

#include "core/log.hpp"

#include <mutex>
#include <vector>

namespace mirvak::daemon {
namespace {

struct HeldLine {
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};

struct Held {
  std::mutex mu;
  bool printing = false;
  std::vector<HeldLine> lines;
};

Held& held() {
  static Held h;
  return h;
}

void print(const HeldLine& line) {
  std::vector<core::log::Field> fields;
  fields.reserve(line.fields.size());
  for (const auto& [key, value] : line.fields) fields.emplace_back(key, value);
  core::log::emit(core::log::Level::info, line.target, line.message, std::span<const core::log::Field>(fields));
}

}  // namespace

void announce_listening(std::string_view target, std::string_view message,
                        std::initializer_list<std::pair<std::string_view, std::string>> fields) {
  HeldLine line{std::string(target), std::string(message), {}};
  for (const auto& [key, value] : fields) line.fields.emplace_back(std::string(key), value);
  Held& h = held();
  {
    std::lock_guard lock(h.mu);
    if (!h.printing) {
      h.lines.push_back(std::move(line));
      return;
    }
  }
  if (core::log::enabled(core::log::Level::info, line.target)) print(line);
}

void print_listening() {
  Held& h = held();
  std::vector<HeldLine> lines;
  {
    std::lock_guard lock(h.mu);
    h.printing = true;
    lines.swap(h.lines);
  }
  for (const HeldLine& line : lines)
    if (core::log::enabled(core::log::Level::info, line.target)) print(line);
}

std::string listen_error(std::string_view variable, std::string_view addr, std::string_view error) {
  for (const std::string_view lead : {std::string_view(""), std::string_view("cannot listen on ")}) {
    const std::string prefix = std::string(lead) + std::string(addr) + ": ";
    if (error.starts_with(prefix)) {
      error.remove_prefix(prefix.size());
      break;
    }
  }
  std::string text(variable);
  text += '=';
  text += addr;
  text += ": ";
  text += error;
  return text;
}

}  // namespace mirvak::daemon
