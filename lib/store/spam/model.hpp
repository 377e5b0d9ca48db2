// The spam classifier's pure core: the features of a raw message, the
// 16-byte counts stored under every spam counter key, a tenant's token model
// with per-account overlays, and the score that combines a message's most
// telling features (Robinson's smoothed token probabilities, Fisher's
// inverse chi-square). Nothing here reads the store or keeps state.
//
// Features (at most 150, each distinct, in byte order): "s:" + a Subject
// word, "d:" + the From domain, "x:html" when a Content-Type names
// text/html, and the words of the first 16384 body bytes. A word is at most
// 40 bytes of lower-cased letters and digits; one ASCII character is never a
// word.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace mirvak::store::spam {

inline constexpr std::size_t kMaxFeatures = 150;
inline constexpr std::size_t kMaxWordBytes = 40;
inline constexpr std::size_t kBodyBytes = 16384;
// Clues that enter the combination at most.
inline constexpr std::size_t kMaxClues = 15;

// A lesson; stored or passed as one byte: Spam 0, Ham 1.
enum class Training : std::uint8_t { Spam = 0, Ham = 1 };
std::string_view training_name(Training t);  // "spam", "ham"

// Spam and ham counts: 16 bytes, each half unsigned 64-bit little-endian.
struct Counts {
  std::uint64_t spam = 0;
  std::uint64_t ham = 0;
  // A shorter value reads as if padded with zeros; bytes past 16 are ignored.
  static Counts decode(std::string_view value);
  // The atomic-add operand changing the class's half by `delta` (a 128-bit
  // two's-complement value for Spam, so -1 is sixteen 0xFF bytes).
  static std::string operand(Training cls, std::int64_t delta);
  friend bool operator==(const Counts&, const Counts&) = default;
};

using FeatureSet = std::set<std::string>;

// The features of a whole raw message (header and body).
FeatureSet features(std::string_view message);
// The same features in a vector, in byte order.
std::vector<std::string> features_sorted(std::string_view message);
// The words of a text, at most 150.
FeatureSet word_tokens(std::string_view text);
// Adds a word unless it is a single ASCII character.
void push_token(FeatureSet& set, std::string word);

// The lesson of a message's keywords after a change: "$junk" alone Spam,
// "$notjunk" alone Ham (ASCII case ignored), otherwise none.
std::optional<Training> training_from_keywords(const std::vector<std::string>& keywords);
// The lesson of a move: into Junk from elsewhere Spam; out of Junk into a
// mailbox without a role or with a role other than junk and trash Ham.
std::optional<Training> training_from_move(std::string_view from, std::string_view to);

struct Score {
  double probability = 0.5;
  std::uint32_t clues = 0;
  // 100 x probability rounded half away from zero, within 0..=100.
  std::uint32_t percent() const;
};

// One tenant's counts (or one account's overlay). Immutable once built and
// shared between scorers.
class Model {
 public:
  Model() = default;
  Model(std::uint64_t spam_messages, std::uint64_t ham_messages, std::uint64_t generation)
      : spam_messages(spam_messages), ham_messages(ham_messages), generation(generation) {}

  void insert(std::string token, Counts counts) { tokens[std::move(token)] = counts; }
  void insert_overlay(std::string account, Model overlay);
  const Model* overlay(std::string_view account) const;

  // Clues (0: no opinion, probability 0.5) and the spam probability of a
  // feature set under this model plus the overlay's counts.
  Score score(const FeatureSet& features, const Model* overlay = nullptr) const;
  // The same for features given in byte order, each once (a FeatureSet's
  // elements in a vector): the same score, bit for bit.
  Score score_sorted(std::span<const std::string> features, const Model* overlay = nullptr) const;

  std::unordered_map<std::string, Counts> tokens;
  std::map<std::string, std::shared_ptr<const Model>, std::less<>> overlays;
  std::uint64_t spam_messages = 0;
  std::uint64_t ham_messages = 0;
  std::uint64_t generation = 0;
};

// A snapshot of a tenant's stored counts: the model, or the number of token
// keys read when the vocabulary is over the cap.
struct OverCap {
  std::uint64_t read = 0;
};
using SpamSnapshot = std::variant<Model, OverCap>;

// What a lesson did, when it did not fail.
struct Trained {
  std::optional<Training> retracted;
};
struct AlreadyMarked {};
struct Refused {
  std::string reason;
};
using TrainOutcome = std::variant<Trained, AlreadyMarked, Refused>;

inline constexpr std::string_view kRefusedOff = "the classifier is off";
inline constexpr std::string_view kRefusedEncrypted = "the account's mail is stored encrypted";
inline constexpr std::string_view kRefusedMissing = "no such message";
inline constexpr std::string_view kRefusedNoFeatures = "the message has no features";

}  // namespace mirvak::store::spam
