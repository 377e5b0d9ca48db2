/*
 * Checks which spans reach an exporter, and with which parents, trace ids, attributes and error
 * state, by collecting them in memory. The first test installs nothing and covers the off state.
 * The others declare the collector, then the guard that installs it, then spans in an inner scope:
 * the spans are submitted before the assertions read them, and the exporter is uninstalled before
 * it is destroyed.
 */
#include "core/span.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace mirvak::core::trace {
namespace {

// The lock covers submits from two threads; named() reads without it, so call it only once the
// spans have ended and their threads are joined.
class Collect final : public SpanExporter {
 public:
  void submit(SpanData span) noexcept override {
    std::lock_guard lock(mu);
    spans.push_back(std::move(span));
  }
  // Returns a reference into `spans`, which a later submit may invalidate. At least one span must
  // have been collected, since an absent name falls back to the first.
  const SpanData& named(std::string_view name) const {
    for (const auto& s : spans)
      if (s.name == name) return s;
    ADD_FAILURE() << "no span " << name;
    return spans.front();
  }
  std::mutex mu;
  std::vector<SpanData> spans;
};

// Declare it after the exporter it is given: destruction runs in reverse, so the global pointer is
// cleared while the exporter still exists.
struct Installed {
  explicit Installed(SpanExporter* e) { install_exporter(e); }
  ~Installed() { install_exporter(nullptr); }
};

TEST(Span, OffRecordsNothingAndHasNoContext) {
  Span s("idle");
  s.field("key", std::string("value")).field("n", 3);
  EXPECT_FALSE(s.recording());
  EXPECT_FALSE(s.context().valid());
}

TEST(Span, ParentsExplicitAndByThreadAndFields) {
  Collect out;
  Installed on(&out);
  SpanContext root_ctx;
  {
    Span root("root");
    root.field("dir", "/var").field("count", std::uint64_t{7}).field("ok", true);
    root_ctx = root.context();
    {
      Span nested("nested");  // the thread's current span is its parent
      Span inner("inner");
    }
    Span after("after");  // the current span is root again
    // The destructor calls end() again, finds no data and submits nothing, so "after" is counted
    // once.
    after.end();
    std::thread([&] {
      Span other_thread("other-thread");  // no current span on this thread: a root
      Span explicit_child("explicit", root_ctx);
      Span under_thread_root("under-thread-root");  // explicit spans are never current
    }).join();
    root.fail("it broke");
  }
  // Stops here on a wrong count, before named() and the indexed reads rely on the contents.
  ASSERT_EQ(out.spans.size(), 7u);
  const auto& root = out.named("root");
  EXPECT_TRUE(root.context.valid());
  EXPECT_EQ(root.parent_span_id, (std::array<std::uint8_t, 8>{}));
  EXPECT_TRUE(root.error);
  EXPECT_EQ(root.error_message, "it broke");
  EXPECT_LE(root.start_unix_ns, root.end_unix_ns);
  ASSERT_EQ(root.attributes.size(), 3u);
  EXPECT_EQ(root.attributes[0].text, "/var");
  EXPECT_EQ(root.attributes[1].kind, SpanAttribute::Kind::integer);
  EXPECT_EQ(root.attributes[1].integer, 7);
  EXPECT_TRUE(root.attributes[2].boolean);

  struct Want {
    const char* name;
    const char* parent;  // nullptr: a root of its own trace
  };
  for (auto [name, parent] : {Want{"nested", "root"}, Want{"inner", "nested"}, Want{"after", "root"},
                              Want{"explicit", "root"}, Want{"other-thread", nullptr},
                              Want{"under-thread-root", "other-thread"}}) {
    const auto& s = out.named(name);
    if (parent) {
      EXPECT_EQ(s.parent_span_id, out.named(parent).context.span_id) << name;
      EXPECT_EQ(s.context.trace_id, out.named(parent).context.trace_id) << name;
    } else {
      EXPECT_NE(s.context.trace_id, root.context.trace_id) << name;
    }
    EXPECT_NE(s.context.span_id, root.context.span_id) << name;
  }
}

TEST(Span, MovedSpanStopsBeingCurrent) {
  Collect out;
  Installed on(&out);
  {
    Span outer("outer");
    {
      Span a("moved");
      // The move makes outer current again and leaves a without data, so a submits nothing; b ends
      // without touching the thread's current span.
      Span b(std::move(a));  // b may leave this scope's thread
      Span c("sibling");     // parent: outer, not the moved span
    }
  }
  EXPECT_EQ(out.named("sibling").parent_span_id, out.named("outer").context.span_id);
  // Eight id bytes at two digits each.
  EXPECT_EQ(hex(out.named("outer").context.span_id).size(), 16u);
}

}  // namespace
}  // namespace mirvak::core::trace
