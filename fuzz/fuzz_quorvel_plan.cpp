// The plan file reader of quorvel (quorvel/plan.hpp Plan::from_json) and what
// runs on a plan it accepts.
//
// Properties: a refusal is one of the two messages, never a partial plan; an
// accepted plan written back with to_json reads back to the same plan, and
// writing is deterministic; validation, derivation, the advisories and the
// review run to completion on whatever the reader accepted.
#include "fuzz_check.hpp"
#include "quorvel/plan.hpp"

#include <sstream>
#include <string>

using namespace mirvak;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  auto plan = quorvel::plan::Plan::from_json(text);
  if (!plan) {
    const std::string& m = plan.error();
    FUZZ_CHECK(m.starts_with("this file is not a valid quorvel plan: ") ||
               m.starts_with("this file asks for a multi-cell preset"));
    FUZZ_CHECK(m.find('\n') != std::string::npos && !m.ends_with("\n"));
    return 0;
  }
  const std::string written = plan->to_json();
  FUZZ_CHECK(written == plan->to_json());
  FUZZ_CHECK(!written.empty() && written.back() == '}');
  auto again = quorvel::plan::Plan::from_json(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *plan);

  const std::vector<std::string> problems = plan->validate();
  for (const std::string& p : problems) FUZZ_CHECK(!p.empty());
  const quorvel::plan::Derived derived = plan->derive();
  FUZZ_CHECK(derived.host_layout.size() == (plan->preset == quorvel::plan::Preset::Solo ? 0 : plan->hosts.size()));
  // A plan that carries the derivation of its own answers is never refused for it.
  quorvel::plan::Plan with = *plan;
  with.derived = derived;
  for (const std::string& p : with.validate()) FUZZ_CHECK(!p.starts_with("the `derived` section no longer matches"));
  std::ostringstream out;
  FUZZ_CHECK(plan->render(out));
  return 0;
}
