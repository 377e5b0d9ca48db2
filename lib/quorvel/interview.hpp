// The question-and-answer dialogue that writes a deployment plan. It checks
// every answer with the plan's own rules and re-asks until it passes; it
// never writes a file, never touches the machine and never asks for a secret.
#pragma once

#include "quorvel/plan.hpp"

#include <expected>
#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace mirvak::quorvel::interview {

using Check = std::function<std::optional<std::string>(std::string_view)>;

std::expected<plan::Plan, std::string> run_interview(std::istream& in, std::ostream& out);
std::expected<std::vector<plan::HostSpec>, std::string> interview_hosts(std::istream& in, std::ostream& out,
                                                                        plan::Preset preset);
std::expected<std::string, std::string> ask(std::istream& in, std::ostream& out, std::string_view prompt,
                                            std::string_view def);
std::expected<std::string, std::string> ask_valid(std::istream& in, std::ostream& out, std::string_view prompt,
                                                  std::optional<std::string_view> def, const Check& check);
std::expected<std::vector<plan::Role>, std::string> parse_roles(std::string_view text);

}  // namespace mirvak::quorvel::interview
