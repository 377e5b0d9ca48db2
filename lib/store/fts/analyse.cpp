#include "store/fts/analyse.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/mman.h>

#include "core/unicode.hpp"
#include "store/fts/stem.hpp"
#include "store/fts/term_set.hpp"

namespace mirvak::store::fts {

namespace {

bool is_combining(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
         (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F);
}

bool is_word(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if (c <= 0xA9) return false;
  const auto uc = static_cast<UChar32>(c);
  return u_hasBinaryProperty(uc, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(uc) & U_GC_N_MASK) != 0;
}

bool is_cjk(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x2FA1F);
}

// The folding of a lower-case character, or null when it is kept as is.
const char* fold(char32_t c) {
  switch (c) {
    case U'à': case U'á': case U'â': case U'ã': case U'ä': case U'å': case U'ā': case U'ă': case U'ą':
      return "a";
    case U'æ': return "ae";
    case U'ç': case U'ć': case U'ĉ': case U'ċ': case U'č': return "c";
    case U'ð': case U'ď': case U'đ': return "d";
    case U'è': case U'é': case U'ê': case U'ë': case U'ē': case U'ĕ': case U'ė': case U'ę': case U'ě':
      return "e";
    case U'ĝ': case U'ğ': case U'ġ': case U'ģ': return "g";
    case U'ĥ': case U'ħ': return "h";
    case U'ì': case U'í': case U'î': case U'ï': case U'ĩ': case U'ī': case U'ĭ': case U'į': case U'ı':
      return "i";
    case U'ĳ': return "ij";
    case U'ĵ': return "j";
    case U'ķ': case U'ĸ': return "k";
    case U'ĺ': case U'ļ': case U'ľ': case U'ŀ': case U'ł': return "l";
    case U'ñ': case U'ń': case U'ņ': case U'ň': case U'ŉ': case U'ŋ': return "n";
    case U'ò': case U'ó': case U'ô': case U'õ': case U'ö': case U'ø': case U'ō': case U'ŏ': case U'ő':
      return "o";
    case U'œ': return "oe";
    case U'ŕ': case U'ŗ': case U'ř': return "r";
    case U'ś': case U'ŝ': case U'ş': case U'š': return "s";
    case U'ß': return "ss";
    case U'ţ': case U'ť': case U'ŧ': return "t";
    case U'þ': return "th";
    case U'ù': case U'ú': case U'û': case U'ü': case U'ũ': case U'ū': case U'ŭ': case U'ů': case U'ű': case U'ų':
      return "u";
    case U'ŵ': return "w";
    case U'ý': case U'ÿ': case U'ŷ': return "y";
    case U'ź': case U'ż': case U'ž': return "z";
    default: return nullptr;
  }
}

// Appends the lower-cased, folded form of a word character to the run.
void append_folded(std::u32string& run, char32_t c) {
  if (c < 0x80) {
    run.push_back(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return;
  }
  UChar src[2];
  int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(c));
  UChar dst[8];
  UErrorCode err = U_ZERO_ERROR;
  const int32_t n = u_strToLower(dst, 8, src, src_len, "", &err);
  if (U_FAILURE(err)) {
    run.push_back(c);
    return;
  }
  for (int32_t i = 0; i < n;) {
    UChar32 lc;
    U16_NEXT(dst, i, n, lc);
    if (const char* f = fold(static_cast<char32_t>(lc))) {
      for (; *f; ++f) run.push_back(static_cast<char32_t>(*f));
    } else {
      run.push_back(static_cast<char32_t>(lc));
    }
  }
}

// Words whose stems one thread keeps at most; the table is emptied when full.
constexpr std::size_t kStemCacheMax = 12288;

// This thread's table of the words it met last and their stems: mail repeats
// its words, and stemming costs far more than a look-up. A slot is one cache
// line holding the word, its stem and their hashes, so that a look-up costs
// one miss of the cache, not one for the slot and one for the text; a word
// or stem too long for its slot is stemmed on every look-up.
class StemCache {
 public:
  struct Stem {
    std::string_view text;  // valid until the next look-up on this thread
    std::uint64_t hash;     // short_hash(text)
  };

  // The stem of a plain word (more than two bytes, all "a"-"z") whose
  // short_hash is `h`.
  Stem get(std::string_view word, std::uint64_t h) {
    if (slots_.empty()) slots_.allocate();
    if (word.size() > kInline) return spill(word, h);
    for (std::size_t i = h & (kSlots - 1);; i = (i + 1) & (kSlots - 1)) {
      const Slot& s = slots_[i];
      if (s.word_size == 0) break;
      if (s.word_hash == h && s.word_size == word.size() && same_bytes(s.word, word.data(), word.size()))
        return {std::string_view(s.stem, s.stem_size), s.stem_hash};
    }
    std::string stemmed = stem::stem(word);
    if (stemmed.size() > kInline) {
      spill_ = std::move(stemmed);
      return {spill_, short_hash(spill_)};
    }
    if (used_ >= kStemCacheMax) {
      std::fill(slots_.begin(), slots_.end(), Slot{});
      used_ = 0;
    }
    std::size_t i = h & (kSlots - 1);
    while (slots_[i].word_size != 0) i = (i + 1) & (kSlots - 1);
    Slot& fresh = slots_[i];
    fresh.word_hash = h;
    fresh.stem_hash = stemmed == word ? h : short_hash(stemmed);
    fresh.word_size = static_cast<std::uint8_t>(word.size());
    fresh.stem_size = static_cast<std::uint8_t>(stemmed.size());
    std::memcpy(fresh.word, word.data(), word.size());
    std::memcpy(fresh.stem, stemmed.data(), stemmed.size());
    ++used_;
    return {std::string_view(fresh.stem, fresh.stem_size), fresh.stem_hash};
  }

  // Asks the memory for the slot a look-up of a word whose short_hash is
  // `h` reads first, so that the look-up made a little later finds it in
  // the cache: the table is larger than a core's own cache, and a look-up
  // is one miss of it (one of main memory when other work fills the rest).
  void prefetch(std::uint64_t h) {
    if (slots_.empty()) slots_.allocate();
    __builtin_prefetch(&slots_[h & (kSlots - 1)]);
  }

 private:
  // Bytes of a word or stem a slot holds.
  static constexpr std::size_t kInline = 23;
  static constexpr std::size_t kSlots = 1 << 15;
  static_assert(kStemCacheMax * 4 <= kSlots * 3, "the table stays at most three quarters full");
  struct alignas(64) Slot {
    std::uint64_t word_hash = 0;
    std::uint64_t stem_hash = 0;
    std::uint8_t word_size = 0;  // 0: free (a plain word has three bytes at least)
    std::uint8_t stem_size = 0;
    char word[kInline];
    char stem[kInline];
  };
  static_assert(sizeof(Slot) == 64);

  Stem spill(std::string_view word, std::uint64_t h) {
    spill_ = stem::stem(word);
    return {spill_, spill_ == word ? h : short_hash(spill_)};
  }

  // The slots in one mapping of their own, aligned to and asking for a
  // huge page where the system gives them: a look-up reads a slot anywhere
  // in the table, and on pages of 4 KB most look-ups would also miss the
  // address translation cache.
  class Table {
   public:
    Table() = default;
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;
    ~Table() {
      if (mapped_ != nullptr) ::munmap(mapped_, mapped_bytes_);
      else delete[] owned_;
    }
    bool empty() const { return slots_ == nullptr; }
    void allocate() {
      constexpr std::size_t kBytes = kSlots * sizeof(Slot);
      constexpr std::size_t kHuge = std::size_t{2} << 20;
      static_assert(kBytes % kHuge == 0);
      const std::size_t bytes = kBytes + kHuge;
      void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) {
        owned_ = new Slot[kSlots];
        slots_ = owned_;
        return;
      }
      // The aligned part kept, the rest given back.
      const auto start = reinterpret_cast<std::uintptr_t>(p);
      const std::uintptr_t aligned = (start + kHuge - 1) & ~(kHuge - 1);
      if (aligned > start) ::munmap(p, aligned - start);
      const std::uintptr_t end = start + bytes, used_end = aligned + kBytes;
      if (end > used_end) ::munmap(reinterpret_cast<void*>(used_end), end - used_end);
      mapped_ = reinterpret_cast<void*>(aligned);
      mapped_bytes_ = kBytes;
      ::madvise(mapped_, kBytes, MADV_HUGEPAGE);  // a hint: without it, pages of 4 KB
      slots_ = std::uninitialized_value_construct_n(static_cast<Slot*>(mapped_), kSlots) - kSlots;
    }
    Slot& operator[](std::size_t i) { return slots_[i]; }
    const Slot& operator[](std::size_t i) const { return slots_[i]; }
    Slot* begin() { return slots_; }
    Slot* end() { return slots_ + kSlots; }

   private:
    Slot* slots_ = nullptr;
    Slot* owned_ = nullptr;
    void* mapped_ = nullptr;
    std::size_t mapped_bytes_ = 0;
  };

  Table slots_;
  std::string spill_;
  std::size_t used_ = 0;
};

StemCache& stem_cache() {
  thread_local StemCache cache;
  return cache;
}

bool plain_word(std::string_view word) {
  if (word.size() <= 2) return false;
  for (char ch : word)
    if (ch < 'a' || ch > 'z') return false;
  return true;
}

// The stem of a word. Words the stemmer returns unchanged (short, or not
// all "a"-"z") skip the cache.
std::string stem_of(const std::string& word) {
  if (!plain_word(word)) return stem::stem(word);
  return std::string(stem_cache().get(word, short_hash(word)).text);
}

// Hands the terms of one run to the sink; false when the sink stopped.
template <class Sink>
bool emit_run(const std::u32string& run, const Sink& sink) {
  std::size_t i = 0;
  while (i < run.size()) {
    const bool cjk = is_cjk(run[i]);
    std::size_t end = i;
    while (end < run.size() && is_cjk(run[end]) == cjk) ++end;
    if (!cjk) {
      std::string term;
      std::size_t chars = 0;
      for (std::size_t k = i; k < end; ++k) {
        if (run[k] < 0x80) {
          if (term.size() + 1 > kMaxWordBytes) break;
          term.push_back(static_cast<char>(run[k]));
          ++chars;
          continue;
        }
        std::string one;
        core::append_utf8(one, run[k]);
        if (term.size() + one.size() > kMaxWordBytes) break;
        term += one;
        ++chars;
      }
      if (chars >= 2 && !sink(stem_of(term))) return false;
    } else if (end - i == 1) {
      std::string term;
      core::append_utf8(term, run[i]);
      if (!sink(std::move(term))) return false;
    } else {
      for (std::size_t k = i; k + 1 < end; ++k) {
        std::string term;
        core::append_utf8(term, run[k]);
        core::append_utf8(term, run[k + 1]);
        if (!sink(std::move(term))) return false;
      }
    }
    i = end;
  }
  return true;
}

}  // namespace

void analyze(std::string_view text, const TermSink& sink) {
  std::u32string run;
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c;
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      c = b;
      ++i;
    } else {
      const auto d = core::decode_utf8_one(text.substr(i));
      c = d.code_point;
      i += d.length;
    }
    if (is_combining(c)) continue;  // dropped; the word goes on
    if (is_word(c)) {
      append_folded(run, c);
    } else if (!run.empty()) {
      if (!emit_run(run, sink)) return;
      run.clear();
    }
  }
  if (!run.empty()) emit_run(run, sink);
}

namespace {

// ASCII letters and digits.
constexpr auto kAsciiWord = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  return t;
}();

// The plain words met whose stems are still to be looked up: a word's slot
// of the stem table is asked for when the word is read and looked up
// kAhead new words later, so that the misses of the table overlap with the
// reading of the text instead of each stalling it. The stems go to the set
// in another order than their words came, which a set does not notice.
class PendingStems {
 public:
  explicit PendingStems(TermSet& terms) : terms_(terms), cache_(stem_cache()) {}
  PendingStems(const PendingStems&) = delete;
  PendingStems& operator=(const PendingStems&) = delete;

  void add(std::string_view word, std::uint64_t h) {
    if (count_ == kAhead) resolve_oldest();
    Word& w = ring_[(head_ + count_) % kAhead];
    w.hash = h;
    w.size = static_cast<std::uint8_t>(word.size());
    std::memcpy(w.text, word.data(), word.size());
    ++count_;
    cache_.prefetch(h);
  }
  void drain() {
    while (count_ != 0) resolve_oldest();
  }

 private:
  static constexpr std::size_t kAhead = 16;
  struct Word {
    std::uint64_t hash;
    std::uint8_t size;
    char text[kMaxWordBytes];
  };

  void resolve_oldest() {
    const Word& w = ring_[head_];
    const StemCache::Stem stemmed = cache_.get(std::string_view(w.text, w.size), w.hash);
    terms_.insert(stemmed.text, stemmed.hash);
    head_ = (head_ + 1) % kAhead;
    --count_;
  }

  TermSet& terms_;
  StemCache& cache_;
  std::array<Word, kAhead> ring_;
  std::size_t head_ = 0, count_ = 0;
};

// The word of `n` ASCII letters and digits at `at` (1 to kMaxWordBytes)
// lower-cased into `out` (room for `n` rounded up to eight), and its
// short_hash; `letters` tells whether it holds no digit. The text is read
// eight bytes at a time and each piece hashed as it is written: hashed from
// `out`, the word's loads would wait for its stores to land. Letters and
// digits are lower-cased by setting their 20 bit (digits have it), and told
// apart by their 40 bit (letters have it).
std::uint64_t lower_word(const unsigned char* at, std::size_t n, char* out, bool& letters) {
  constexpr std::uint64_t kCase = 0x2020202020202020ull;
  constexpr std::uint64_t kLetter = 0x4040404040404040ull;
  std::uint64_t h = short_hash_start(n);
  std::uint64_t all = ~std::uint64_t{0};
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    std::uint64_t w;
    std::memcpy(&w, at + k, 8);
    w |= kCase;
    std::memcpy(out + k, &w, 8);
    all &= w;
    h = short_hash_mix(h, w);
  }
  if (const std::size_t r = n - k; r > 0) {
    const std::uint64_t mask = (std::uint64_t{1} << (8 * r)) - 1;
    const std::uint64_t w = short_tail(at + k, r) | (kCase & mask);
    std::memcpy(out + k, &w, 8);
    all &= w | ~mask;
    h = short_hash_mix(h, w);
  }
  letters = (all & kLetter) == kLetter;
  return short_hash_end(h);
}

// Adds the term of an ASCII word to the set: a word of ASCII letters and
// digits only, between separators that are ASCII too, at least two bytes
// long. Its term is its stem when it is all letters, else the word itself
// (lower-cased, its first kMaxWordBytes bytes). `words` holds the words
// whose terms are in the set already: a word met again (most words of a
// text are) costs a look-up in that small table instead of one in the
// thread's large table of stems. With `pending`, a new plain word's stem
// is looked up a few words later, by `pending`.
void add_ascii_word(TermSet& terms, TermSet& words, PendingStems* pending, const unsigned char* at,
                    std::size_t len) {
  static_assert(kMaxWordBytes % 8 == 0);
  char word[kMaxWordBytes];
  const std::size_t kept = std::min(len, kMaxWordBytes);
  bool letters = true;
  const std::uint64_t h = lower_word(at, kept, word, letters);
  const std::string_view w(word, kept);
  if (letters && kept > 2) {
    if (!words.insert(w, h)) return;
    if (pending != nullptr) {
      pending->add(w, h);
      return;
    }
    const StemCache::Stem stemmed = stem_cache().get(w, h);
    terms.insert(stemmed.text, stemmed.hash);
  } else {
    terms.insert(w, h);
  }
}

}  // namespace

namespace {

// As `analyze` feeding the set, with a short way for the words made of ASCII
// letters and digits between ASCII separators (most words of most mail),
// which gives them the terms `emit_run` would: such a word is one non-CJK
// segment whose characters are one byte each. Reading stops once the set
// holds `max_distinct` terms, or once `seq` (the terms read so far, counted
// with their repetitions) reaches `max_seq`; gives the new count.
std::size_t tokenize_into(std::string_view text, TermSet& terms, TermSet& words, std::size_t max_distinct,
                          std::size_t max_seq, std::size_t seq) {
  if (seq >= max_seq || terms.size() >= max_distinct) return seq;
  // Without a cap on the distinct terms nothing waits for a stem's term:
  // the stems are looked up a few words late (the set is complete once
  // `pending` is drained, when this returns).
  std::optional<PendingStems> deferred;
  if (max_distinct == static_cast<std::size_t>(-1)) deferred.emplace(terms);
  PendingStems* const pending = deferred ? &*deferred : nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::u32string run;
  auto sink = [&](std::string&& t) {
    terms.insert(t);
    ++seq;
    return terms.size() < max_distinct && seq < max_seq;
  };
  std::size_t i = 0;
  // Here no word is open: `i` is the text's start or follows a separator.
  while (i < n) {
    if (p[i] < 0x80) {
      if (!kAsciiWord[p[i]]) {
        ++i;
        continue;
      }
      std::size_t end = i + 1;
      while (end < n && kAsciiWord[p[end]]) ++end;
      if (end == n || p[end] < 0x80) {
        if (end - i >= 2) {
          add_ascii_word(terms, words, pending, p + i, end - i);
          ++seq;
          if (terms.size() >= max_distinct || seq >= max_seq) break;
        }
        i = end;
        continue;
      }
    }
    // A word that may hold characters outside ASCII, read as `analyze`
    // reads it, up to and including the separator that ends it.
    run.clear();
    while (i < n) {
      char32_t c;
      if (p[i] < 0x80) {
        c = p[i];
        ++i;
      } else {
        const auto d = core::decode_utf8_one(text.substr(i));
        c = d.code_point;
        i += d.length;
      }
      if (is_combining(c)) continue;
      if (!is_word(c)) break;
      append_folded(run, c);
    }
    if (!run.empty() && !emit_run(run, sink)) break;
  }
  if (pending != nullptr) pending->drain();
  return seq;
}

}  // namespace

std::set<std::string> tokenize(std::string_view text) {
  TermSet terms;
  TermSet words;
  tokenize_into(text, terms, words, kMaxIndexTerms, static_cast<std::size_t>(-1), 0);
  return terms.to_set();
}

IndexTerms::IndexTerms() = default;
IndexTerms::~IndexTerms() = default;

void IndexTerms::add(std::string_view text) {
  tokenize_into(text, terms_, words_, static_cast<std::size_t>(-1), kMaxSeqTerms, 0);
}

void IndexTerms::add(std::span<const std::string> pieces) {
  std::size_t seq = 0;
  for (const std::string& piece : pieces) {
    seq = tokenize_into(piece, terms_, words_, static_cast<std::size_t>(-1), kMaxSeqTerms, seq);
    if (seq >= kMaxSeqTerms) break;
  }
}

std::size_t IndexTerms::size() const { return terms_.size(); }

std::set<std::string> IndexTerms::take() const { return terms_.to_set(); }

namespace {

// The words whose terms have no postings (see `unposted`). Function words
// of English (pronouns, determiners, auxiliaries and modals, prepositions,
// conjunctions), and the words of the header fields a delivered message
// carries: its Received and Authentication-Results fields and the fields
// of any message (From, To, Date, Subject, Message-ID, MIME-Version,
// Content-Type, Content-Transfer-Encoding) with the media types, character
// sets and transfer encodings nearly all mail names in them, and the names
// and numbers of their dates and times.
constexpr std::string_view kUnpostedWords[] = {
    "a", "about", "after", "all", "also", "am", "an", "and", "any", "are", "as", "at", "be", "been", "but",
    "by", "can", "could", "do", "does", "each", "for", "from", "had", "has", "have", "he", "her", "him",
    "his", "how", "i", "if", "in", "into", "is", "it", "its", "may", "me", "more", "my", "no", "not", "of",
    "on", "one", "only", "or", "other", "our", "out", "she", "should", "so", "some", "such", "than", "that",
    "the", "their", "them", "then", "there", "these", "they", "this", "those", "to", "under", "up", "us",
    "was", "we", "were", "what", "when", "where", "which", "who", "will", "with", "would", "you", "your",
    "above", "again", "against", "although", "among", "because", "before", "being", "below", "between",
    "both", "did", "doing", "down", "during", "either", "every", "few", "further", "here", "hers", "herself",
    "himself", "itself", "just", "many", "might", "most", "much", "must", "myself", "neither", "nor", "now",
    "off", "once", "onto", "ours", "ourselves", "over", "own", "per", "same", "shall", "since", "theirs",
    "themselves", "though", "through", "thus", "too", "unless", "until", "upon", "very", "via", "whether",
    "while", "whom", "whose", "why", "within", "without", "yet", "yours", "yourself", "yourselves",
    // header fields
    "received", "esmtp", "esmtps", "authentication", "results", "spf", "dkim", "dmarc", "arc", "date",
    "subject", "message", "id", "mime", "version", "content", "type", "transfer", "encoding", "charset",
    "text", "plain", "html", "multipart", "boundary", "utf", "ascii", "7bit", "8bit", "printable", "base64",
    // the day and month names of the Date and Received fields
    "mon", "tue", "wed", "thu", "fri", "sat", "sun", "jan", "feb", "mar", "apr", "jun", "jul", "aug", "sep",
    "oct", "nov", "dec",
    // the two-digit numbers of their days, hours, minutes and seconds
    "00", "01", "02", "03", "04", "05", "06", "07", "08", "09", "10", "11", "12", "13", "14", "15", "16", "17",
    "18", "19", "20", "21", "22", "23", "24", "25", "26", "27", "28", "29", "30", "31", "32", "33", "34", "35",
    "36", "37", "38", "39", "40", "41", "42", "43", "44", "45", "46", "47", "48", "49", "50", "51", "52", "53",
    "54", "55", "56", "57", "58", "59"};

}  // namespace

namespace {

// The terms of kUnpostedWords in an open-addressing table: the test runs for
// every term of every delivered message, and one hash and one comparison
// beat a binary search's eight.
class UnpostedTable {
 public:
  UnpostedTable() {
    for (std::string_view w : kUnpostedWords)
      analyze(w, [&](std::string&& t) {
        add(std::move(t));
        return true;
      });
  }

  bool contains(std::string_view term, std::uint64_t h) const {
    if (term.size() > longest_) return false;
    for (std::size_t i = h & (kSlots - 1);; i = (i + 1) & (kSlots - 1)) {
      const std::uint16_t at = slots_[i];
      if (at == 0) return false;
      if (hashes_[at - 1] == h && terms_[at - 1] == term) return true;
    }
  }

 private:
  static constexpr std::size_t kSlots = 1024;

  void add(std::string term) {
    const std::uint64_t h = short_hash(term);
    std::size_t i = h & (kSlots - 1);
    for (; slots_[i] != 0; i = (i + 1) & (kSlots - 1))
      if (terms_[slots_[i] - 1] == term) return;
    longest_ = std::max(longest_, term.size());
    terms_.push_back(std::move(term));
    hashes_.push_back(h);
    slots_[i] = static_cast<std::uint16_t>(terms_.size());
  }

  std::vector<std::string> terms_;
  std::vector<std::uint64_t> hashes_;
  std::array<std::uint16_t, kSlots> slots_{};  // a term's index + 1; 0 is free
  std::size_t longest_ = 0;
};

static_assert(std::size(kUnpostedWords) * 2 <= 1024, "the table of unposted terms stays at most half full");

const UnpostedTable& unposted_table() {
  static const UnpostedTable table;
  return table;
}

}  // namespace

bool unposted(std::string_view term) { return unposted_table().contains(term, short_hash(term)); }

bool unposted(std::string_view term, std::uint64_t hash) { return unposted_table().contains(term, hash); }

std::vector<std::string> IndexTerms::take_posted() const {
  std::vector<std::string> out;
  out.reserve(terms_.size());
  // Those without postings are left out before the sort, and their test
  // takes the hash the set holds.
  const UnpostedTable& table = unposted_table();
  for (std::string_view t :
       terms_.sorted_if([&table](std::string_view s, std::uint64_t h) { return !table.contains(s, h); }))
    out.emplace_back(t);
  return out;
}

std::vector<std::string> tokenize_seq(std::string_view text) {
  std::vector<std::string> terms;
  analyze(text, [&](std::string&& t) {
    terms.push_back(std::move(t));
    return terms.size() < kMaxSeqTerms;
  });
  return terms;
}

std::optional<bool> analyzed_match(const std::vector<std::string>& haystack, std::string_view needle) {
  const std::vector<std::string> want = tokenize_seq(needle);
  if (want.empty()) return std::nullopt;
  if (haystack.size() < want.size()) return false;
  for (std::size_t i = 0; i + want.size() <= haystack.size(); ++i) {
    std::size_t j = 0;
    while (j < want.size() && haystack[i + j] == want[j]) ++j;
    if (j == want.size()) return true;
  }
  return false;
}

bool contains_ci(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  return core::to_lower_full(haystack).find(core::to_lower_full(needle)) != std::string::npos;
}

bool text_match(std::string_view haystack, std::string_view needle) {
  if (auto m = analyzed_match(tokenize_seq(haystack), needle)) return *m;
  return contains_ci(haystack, needle);
}

}  // namespace mirvak::store::fts

namespace mirvak::store::fts {

namespace {

bool ascii_alnum(unsigned char b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9');
}

bool all_lower_letters(std::string_view s) {
  for (char c : s)
    if (c < 'a' || c > 'z') return false;
  return true;
}

// What a text holds, read eight bytes at a time: a byte outside ASCII, an
// upper-case ASCII letter.
struct TextKind {
  bool ascii = true;
  bool upper = false;
};

TextKind kind_of(std::string_view s) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  std::uint64_t high = 0, upper = 0;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    high |= w;
    // Per byte of seven bits: at least 'A' and not above 'Z'.
    const std::uint64_t x = w & ~kHigh;
    upper |= (x + 0x3f3f3f3f3f3f3f3full) & ~(x + 0x2525252525252525ull) & ~w;
  }
  TextKind k{(high & kHigh) == 0, (upper & kHigh) != 0};
  for (; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) k.ascii = false;
    if (b >= 'A' && b <= 'Z') k.upper = true;
  }
  return k;
}

bool contains(std::string_view hay, std::string_view needle) {
  return ::memmem(hay.data(), hay.size(), needle.data(), needle.size()) != nullptr;
}

}  // namespace

NeedleTerms::NeedleTerms(std::string_view needle) : needle_(needle), want_(tokenize_seq(needle)) {
  // A run longer than the state's bits is left to analyzed_match.
  if (want_.empty() || want_.size() > 64) return;
  std::size_t best = 0;
  for (std::size_t j = 0; j < want_.size(); ++j) {
    const std::string& t = want_[j];
    auto it = std::find_if(distinct_.begin(), distinct_.end(), [&](const Term& d) { return d.text == t; });
    if (it == distinct_.end()) {
      Term d;
      d.text = t;
      d.plain = all_lower_letters(t);
      // A word stemming to a plain term starts with its first letter and
      // all of it but the last four letters; any other term is a word as
      // it stands.
      d.prefix = d.plain ? t.substr(0, t.size() > 4 ? t.size() - 4 : 1) : t;
      if (!kind_of(t).ascii) ascii_never_ = true;
      else if (d.prefix.size() > best) {
        best = d.prefix.size();
        anchor_ = d.prefix;
      }
      distinct_.push_back(std::move(d));
      it = distinct_.end() - 1;
    }
    it->positions |= std::uint64_t{1} << j;
  }
}

bool NeedleTerms::may_occur(std::string_view ascii) const {
  if (ascii_never_) return false;
  if (anchor_.empty() || contains(ascii, anchor_)) return true;
  if (!kind_of(ascii).upper) return false;
  std::string lower(ascii);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return contains(lower, anchor_);
}

std::uint64_t NeedleTerms::step(std::uint64_t state, std::string_view term) const {
  std::uint64_t mask = 0;
  for (const auto& d : distinct_)
    if (d.text == term) mask |= d.positions;
  return ((state << 1) | 1) & mask;
}

// The word is lower-cased ASCII of at most kMaxWordBytes bytes and at
// least two: its term is its stem when it is all letters and longer than
// two, else the word itself.
std::uint64_t NeedleTerms::step_ascii_word(std::uint64_t state, std::string_view word) const {
  std::uint64_t mask = 0;
  if (word.size() > 2 && all_lower_letters(word)) {
    std::optional<std::string> stemmed;
    for (const auto& d : distinct_) {
      if (!d.plain || word[0] != d.prefix[0] || !word.starts_with(d.prefix)) continue;
      if (!stemmed) stemmed = stem_of(std::string(word));
      if (*stemmed == d.text) mask |= d.positions;
    }
  } else {
    for (const auto& d : distinct_)
      if (d.text == word) mask |= d.positions;
  }
  return ((state << 1) | 1) & mask;
}

bool NeedleTerms::find(std::string_view text) const {
  const std::string one(text);
  return find(std::span<const std::string>(&one, 1));
}

bool NeedleTerms::find(std::span<const std::string> pieces) const {
  if (want_.empty()) return false;
  if (distinct_.empty()) {
    std::string text;
    for (const auto& p : pieces) text += p;
    return analyzed_match(tokenize_seq(text), needle_).value_or(false);
  }
  // Turned down when no piece may hold the anchor term.
  std::vector<char> ascii(pieces.size());
  bool possible = false;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    ascii[i] = kind_of(pieces[i]).ascii;
    if (!possible && (!ascii[i] || may_occur(pieces[i]))) possible = true;
  }
  if (!possible) return false;

  const std::uint64_t last = std::uint64_t{1} << (want_.size() - 1);
  std::uint64_t state = 0;
  std::size_t count = 0;
  enum class Go { on, found, full };
  // One term more of the text.
  auto term = [&](std::string_view t) {
    state = step(state, t);
    if (state & last) return Go::found;
    return ++count >= kMaxSeqTerms ? Go::full : Go::on;
  };
  // A word of ASCII letters and digits: at least two of them make a term.
  char word[kMaxWordBytes];
  auto ascii_word = [&](const unsigned char* at, std::size_t len) {
    if (len < 2) return Go::on;
    const std::size_t kept = std::min(len, kMaxWordBytes);
    for (std::size_t k = 0; k < kept; ++k)
      word[k] = static_cast<char>(at[k] >= 'A' && at[k] <= 'Z' ? at[k] - 'A' + 'a' : at[k]);
    state = step_ascii_word(state, std::string_view(word, kept));
    if (state & last) return Go::found;
    return ++count >= kMaxSeqTerms ? Go::full : Go::on;
  };
  // A word holding characters outside ASCII (combining marks included):
  // its characters folded, its terms as `analyze` makes them.
  std::u32string folded;
  auto other_word = [&](std::string_view bytes) {
    folded.clear();
    for (std::size_t i = 0; i < bytes.size();) {
      const auto d = core::decode_utf8_one(bytes.substr(i));
      i += d.length;
      if (!is_combining(d.code_point)) append_folded(folded, d.code_point);
    }
    Go go = Go::on;
    emit_run(folded, [&](std::string&& t) {
      go = term(t);
      return go == Go::on;
    });
    return go;
  };
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const auto* p = reinterpret_cast<const unsigned char*>(pieces[i].data());
    const std::size_t n = pieces[i].size();
    std::size_t at = 0;
    if (ascii[i]) {
      while (at < n) {
        while (at < n && !ascii_alnum(p[at])) ++at;
        const std::size_t start = at;
        while (at < n && ascii_alnum(p[at])) ++at;
        if (Go go = ascii_word(p + start, at - start); go != Go::on) return go == Go::found;
      }
      continue;
    }
    // Words run over word characters and combining marks; a word of ASCII
    // bytes only takes the short way.
    std::size_t start = n;  // of the open word, n when none is open
    bool plain = true;
    while (at <= n) {
      char32_t c = 0;
      std::size_t len = 1;
      if (at < n) {
        if (p[at] < 0x80) {
          c = p[at];
        } else {
          const auto d = core::decode_utf8_one(std::string_view(pieces[i]).substr(at));
          c = d.code_point;
          len = d.length;
        }
      }
      const bool mark = at < n && p[at] >= 0x80 && is_combining(c);
      const bool letter = at < n && !mark && (p[at] < 0x80 ? ascii_alnum(p[at]) : is_word(c));
      if (letter || mark) {
        if (start == n && letter) {
          start = at;
          plain = true;
        }
        if (start != n && p[at] >= 0x80) plain = false;
      } else if (start != n) {
        const Go go = plain ? ascii_word(p + start, at - start)
                            : other_word(std::string_view(pieces[i]).substr(start, at - start));
        if (go != Go::on) return go == Go::found;
        start = n;
      }
      at += len;
    }
  }
  return false;
}

}  // namespace mirvak::store::fts
