// MIME parse throughput: the whole tree of every corpus message plus the
// decoded UTF-8 text of every text part (attached messages included), by our
// parser and by GMime in the same run. Corpus: CPython's email test messages
// (libpython3.11-testsuite) and lib/mime/testdata. Bytes processed are the
// raw message bytes, so the MB/s columns compare directly.
#include "mime/message.hpp"

#include <benchmark/benchmark.h>
#include <gmime/gmime.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace mirvak;
namespace fs = std::filesystem;

// The lambda runs once, on the first call, and later calls return the same vector, so file reading
// stays out of the timed loops, which fetch their input before they start. A directory that does
// not exist adds nothing. With neither directory present the result is empty, which the benchmarks
// report as skipped.
const std::vector<std::string>& corpus() {
  static const std::vector<std::string> messages = [] {
    std::vector<fs::path> files;
    const fs::path cpython = "/usr/lib/python3.11/test/test_email/data";
    if (fs::is_directory(cpython))
      for (const auto& e : fs::directory_iterator(cpython))
        if (e.path().filename().string().starts_with("msg_")) files.push_back(e.path());
    // Every entry here is taken, while the CPython directory is filtered by the msg_ prefix.
    fs::path ours = fs::path(MIRVAK_SOURCE_DIR) / "lib/mime/testdata";
    if (fs::is_directory(ours))
      for (const auto& e : fs::directory_iterator(ours)) files.push_back(e.path());
    // directory_iterator gives no defined order. Sorting by path keeps the message order, and so
    // the layout of the large message, the same from run to run.
    std::sort(files.begin(), files.end());
    std::vector<std::string> out;
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      std::ostringstream ss;
      ss << in.rdbuf();
      out.push_back(ss.str());
    }
    return out;
  }();
  return messages;
}

// One large message built from the corpus: a multipart/mixed whose parts
// are every corpus message attached (message/rfc822) and text parts in
// quoted-printable and base64, about 4 MB in all. Fixed per-message costs
// vanish here; what is left is the per-byte work.
const std::vector<std::string>& large() {
  static const std::vector<std::string> one = [] {
    std::string m = "From: a@example.com\r\nSubject: large\r\nMIME-Version: 1.0\r\n"
                    "Content-Type: multipart/mixed; boundary=\"=_large_=\"\r\n\r\n";
    std::string para;
    // The literal is split before "e, line" because a hex escape takes every hex digit that
    // follows: "\xA9e" would be read as one oversized escape.
    for (int i = 0; i < 40; ++i) para += "Caf\xC3\xA9 cr\xC3\xA8me br\xC3\xBBl\xC3\xA9" "e, line " + std::to_string(i) + " of text.\r\n";
    std::string qp, b64;
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : para) {
      // Only bytes from 0x80 up and '=' are escaped, so é (C3 A9) becomes =C3=A9 and CRLF passes
      // through as a real line end. The longest encoded line is 55 characters, below the limit of
      // 76, so no soft line breaks are needed.
      if (c >= 0x80 || c == '=') {
        qp += '=';
        qp += kHex[c >> 4];
        qp += kHex[c & 15];
      } else {
        qp += static_cast<char>(c);
      }
    }
    static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::size_t col = 0;
    // Only whole groups of three bytes are encoded, so no '=' padding is ever written. The
    // paragraph has 1,630 bytes, which makes 543 groups and leaves out the final '\n'.
    for (std::size_t i = 0; i + 3 <= para.size(); i += 3) {
      unsigned v = (unsigned(static_cast<unsigned char>(para[i])) << 16) |
                   (unsigned(static_cast<unsigned char>(para[i + 1])) << 8) | static_cast<unsigned char>(para[i + 2]);
      // Takes the 24 bits six at a time from the top: "Caf" is 0x436166, giving the indexes 16,
      // 54, 5 and 38, that is "Q2Fm".
      for (int k = 18; k >= 0; k -= 6) b64 += kB64[(v >> k) & 63];
      // A line break follows each 19 groups, or 57 input bytes, the 76-character line limit of
      // MIME base64.
      if ((col += 4) == 76) {
        b64 += "\r\n";
        col = 0;
      }
    }
    b64 += "\r\n";
    // The size is tested only between passes over the corpus, so the message always holds whole
    // passes and may end past 4,000,000 bytes.
    while (m.size() < 4'000'000) {
      for (const auto& msg : corpus()) {
        m += "--=_large_=\r\nContent-Type: message/rfc822\r\n\r\n" + msg + "\r\n";
        m += "--=_large_=\r\nContent-Type: text/plain; charset=utf-8\r\n"
             "Content-Transfer-Encoding: quoted-printable\r\n\r\n" + qp + "\r\n";
        m += "--=_large_=\r\nContent-Type: text/html; charset=utf-8\r\n"
             "Content-Transfer-Encoding: base64\r\n\r\n" + b64 + "\r\n";
      }
    }
    m += "--=_large_=--\r\n";
    return std::vector<std::string>{m};
  }();
  return one;
}

std::int64_t bytes_of(const std::vector<std::string>& msgs) {
  std::int64_t n = 0;
  for (const auto& m : msgs) n += static_cast<std::int64_t>(m.size());
  return n;
}

// Returns the total size of the decoded text. An attached message is a Message of its own with its
// own part indexes, hence the recursion instead of a longer loop here.
std::size_t decode_texts(const mime::Message& m) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < m.parts().size(); ++i) {
    const mime::Part& p = m.part(i);
    if (p.kind == mime::PartKind::Text || p.kind == mime::PartKind::Html) n += m.body_text(i).data.size();
    if (p.kind == mime::PartKind::Message) n += decode_texts(*p.message);
  }
  return n;
}

// Argument 0 selects the corpus and any other value the large message. Both results are references
// to function statics, so they stay valid for the whole run.
const std::vector<std::string>& input(const benchmark::State& state) {
  return state.range(0) == 0 ? corpus() : large();
}

void BM_MirvakParse(benchmark::State& state) {
  const auto& msgs = input(state);
  if (msgs.empty()) {
    state.SkipWithError("no corpus: install libpython3.11-testsuite");
    return;
  }
  for (auto _ : state) {
    std::size_t n = 0;
    for (const auto& raw : msgs) {
      // The message is built and destroyed inside the timed loop, so freeing the tree is part of
      // the figure, as the unref calls are for GMime.
      mime::Message m = mime::parse(raw);
      n += m.parts().size() + decode_texts(m);
    }
    // The sum of part counts and text sizes exists to keep the parse and decode work observable,
    // so that the optimizer cannot drop it.
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(state.iterations() * bytes_of(msgs));
  state.SetLabel(state.range(0) == 0 ? "corpus" : "large");
}
BENCHMARK(BM_MirvakParse)->Arg(0)->Arg(1);

// Declared ahead because gmime_message and gmime_part call each other for nested messages.
void gmime_part(GMimeObject* parent, GMimeObject* part, gpointer user_data);

std::size_t gmime_message(GMimeMessage* msg) {
  std::size_t n = 0;
  g_mime_message_foreach(msg, gmime_part, &n);
  // The top-level part itself when it is not a multipart.
  GMimeObject* top = g_mime_message_get_mime_part(msg);
  if (top && GMIME_IS_TEXT_PART(top)) {
    char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(top));
    if (text) n += std::strlen(text);
    g_free(text);
  }
  return n;
}

// Visitor for g_mime_message_foreach. user_data points at the counter in the calling
// gmime_message's frame. Text parts add their decoded length, and an attached message is walked by
// a fresh gmime_message call with its own counter, whose total is added here.
void gmime_part(GMimeObject*, GMimeObject* part, gpointer user_data) {
  auto* n = static_cast<std::size_t*>(user_data);
  ++*n;
  if (GMIME_IS_TEXT_PART(part)) {
    char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(part));
    if (text) *n += std::strlen(text);
    // The text is a new allocation owned by the caller. g_free accepts null, so it needs no guard.
    g_free(text);
  } else if (GMIME_IS_MESSAGE_PART(part)) {
    // The inner message is borrowed from the part and must not be unreferenced here.
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
    if (inner) *n += gmime_message(inner);
  }
}

void BM_GmimeParse(benchmark::State& state) {
  const auto& msgs = input(state);
  if (msgs.empty()) {
    state.SkipWithError("no corpus: install libpython3.11-testsuite");
    return;
  }
  // Initialisation comes before the loop, so it is not timed.
  g_mime_init();
  for (auto _ : state) {
    std::size_t n = 0;
    for (const auto& raw : msgs) {
      GMimeStream* stream =
          g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
      GMimeParser* parser = g_mime_parser_new_with_stream(stream);
      GMimeMessage* msg = g_mime_parser_construct_message(parser, nullptr);
      if (msg) {
        n += gmime_message(msg);
        g_object_unref(msg);
      }
      // Parser and stream are created per message, so each needs its release in every iteration,
      // including when no message came back.
      g_object_unref(parser);
      g_object_unref(stream);
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(state.iterations() * bytes_of(msgs));
  state.SetLabel(state.range(0) == 0 ? "corpus" : "large");
}
BENCHMARK(BM_GmimeParse)->Arg(0)->Arg(1);

}  // namespace

// Defines main, so it has to stand outside the anonymous namespace.
BENCHMARK_MAIN();
