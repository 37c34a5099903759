#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace brask::core {

namespace detail {
// A key's bit in a record's key summary: a hash of its length and three of its bytes. Only ever a
// filter, so collisions cost a comparison and nothing else. Inline so that a literal key's bit is
// worked out when compiling. The multiplier is one under which no member the detectors read
// shares a bit with a member the built-in watchers write, so that a cycle's summary tells which
// detectors have anything to read (tests/cpp/harness/pipeline_test.cpp checks it).
constexpr std::uint64_t observation_key_bit(std::string_view key) {
  std::uint64_t h = key.size();
  if (!key.empty()) {
    h = h * 131 + static_cast<unsigned char>(key.front());
    h = h * 131 + static_cast<unsigned char>(key[key.size() / 2]);
    h = h * 131 + static_cast<unsigned char>(key.back());
  }
  return std::uint64_t{1} << ((h * 0x7AC5D58C2FD16EC9ULL) >> 58);
}
}  // namespace detail

// One observation record: a JSON object with the member "dimension" and the observer's figures.
//
// Observers build these for every event of the history in every cycle, so building, moving and
// dropping one must cost next to nothing. A record is a fixed array of plain, trivially copyable
// members (a key, a kind and an inline scalar) in the order they were first set, held inline up
// to six members, so moving one is a fixed-size copy the compiler inlines and allocates nothing.
// The few values that own heap memory (texts, lists of texts, other JSON) live apart, in storage
// the record allocates only when it holds one, and a member refers to them by index. Detectors read
// a record with JSON member semantics; it becomes `nlohmann::json` (whose objects are sorted by
// key) only where JSON is written.
//
// Keys, and the dimension given to the constructor, are views that must outlive the record:
// observers use string literals, and `from_json` interns the keys it reads (see `intern_key`).
//
// Detectors mostly ask for keys a record lacks, so each record keeps a 64-bit summary of its keys
// (one bit per key, from a cheap hash of the key's text): a key whose bit is clear is absent
// without comparing any text.
class Observation {
 public:
  using StringList = std::vector<std::string>;
  // Any member value, for the general setter; the typed setters below avoid building one.
  using Value = std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string,
                             StringList, nlohmann::json>;

  enum class Kind : std::uint8_t {
    Null,
    Bool,
    Unsigned,
    Signed,
    Float,
    ViewedText,  // a text the record does not own (the dimension)
    OwnedText,
    TextList,
    OtherJson,  // arrays and objects of other shapes
  };

  // 24 bytes and trivial: a record's unused member slots cost nothing to make, and moving a record
  // copies its inline members and nothing else. A member is zeroed when it is added.
  struct Member {
    const char* key_data;
    union {
      bool flag;
      std::uint64_t count;
      std::int64_t integer;
      double number;
      std::size_t slot;  // OwnedText, TextList, OtherJson: the index of the stored value
      const char* text;  // ViewedText: the text's first byte
    };
    std::uint32_t key_size;
    std::uint16_t text_size;  // ViewedText: the text's length
    Kind kind;
    std::string_view key() const { return {key_data, key_size}; }
  };

  static constexpr std::string_view kDimensionKey = "dimension";

  Observation() = default;
  // A record whose "dimension" member is `dimension`, which must outlive the record. Inline, and
  // setting the first member directly: every watcher's record starts so.
  explicit Observation(std::string_view dimension) {
    if (dimension.size() > std::numeric_limits<std::uint16_t>::max()) {
      set_long_dimension(dimension);  // too long to view; never so for a watcher
      return;
    }
    auto& member = inline_members_[0];
    member = Member{};
    member.key_data = kDimensionKey.data();
    member.key_size = static_cast<std::uint32_t>(kDimensionKey.size());
    member.kind = Kind::ViewedText;
    member.text = dimension.data();
    member.text_size = static_cast<std::uint16_t>(dimension.size());
    inline_count_ = 1;
    key_bits_ = detail::observation_key_bit(kDimensionKey);
  }

  Observation(const Observation& other);
  Observation& operator=(const Observation& other);
  Observation(Observation&&) noexcept = default;
  Observation& operator=(Observation&&) noexcept = default;
  ~Observation() = default;

  // Sets a member (replacing one with an equal key). `key` must outlive the record.
  Observation& set(std::string_view key, Value value);
  // Typed setters: counts are unsigned integers, rates and amounts f64.
  Observation& set_count(std::string_view key, std::uint64_t value) {
    auto& member = member_for(key);
    member.kind = Kind::Unsigned;
    member.count = value;
    return *this;
  }
  Observation& set_number(std::string_view key, double value) {
    auto& member = member_for(key);
    member.kind = Kind::Float;
    member.number = value;
    return *this;
  }
  Observation& set_text(std::string_view key, std::string value);
  // A text member the record views instead of owning, for values that repeat from record to
  // record (an interned model name): `text` must outlive the record. A text too long to view is
  // copied.
  Observation& set_text_view(std::string_view key, std::string_view text) {
    if (text.size() > std::numeric_limits<std::uint16_t>::max()) {
      return set_text(key, std::string(text));
    }
    auto& member = member_for(key);
    member.kind = Kind::ViewedText;
    member.text = text.data();
    member.text_size = static_cast<std::uint16_t>(text.size());
    return *this;
  }
  Observation& set_texts(std::string_view key, StringList value);

  // Has a bit set for every key it holds (and, sharing bits, for some it does not): a key whose
  // bit is clear is certainly absent.
  std::uint64_t key_summary() const { return key_bits_; }
  static constexpr std::uint64_t key_summary_of(std::string_view key) {
    return detail::observation_key_bit(key);
  }

  // False for a record made from a JSON value that is not an object: it has no members.
  bool is_object() const { return !(stored_ && stored_->non_object); }
  // In the order the keys were first set.
  std::span<const Member> members() const {
    if (spilled()) return stored_->members;
    return {inline_members_.data(), inline_count_};
  }
  const Member* find(std::string_view key) const {
    if ((key_bits_ & detail::observation_key_bit(key)) == 0) return nullptr;
    for (const auto& member : members()) {
      if (member.key() == key) return &member;
    }
    return nullptr;
  }

  // Member readers that skip absent and ill-typed members.
  std::optional<std::string_view> get_string(std::string_view key) const {
    const auto* member = find(key);
    if (member == nullptr) return std::nullopt;
    if (member->kind == Kind::ViewedText) return std::string_view(member->text, member->text_size);
    if (member->kind == Kind::OwnedText) return std::get<std::string>(stored(*member));
    return std::nullopt;
  }
  // Any JSON number (unsigned, signed or float) as f64.
  std::optional<double> get_number(std::string_view key) const {
    const auto* member = find(key);
    if (member == nullptr) return std::nullopt;
    switch (member->kind) {
      case Kind::Unsigned:
        return static_cast<double>(member->count);
      case Kind::Signed:
        return static_cast<double>(member->integer);
      case Kind::Float:
        return member->number;
      default:
        return std::nullopt;
    }
  }
  // Only a number stored as an unsigned integer (a non-negative integer in JSON).
  std::optional<std::uint64_t> get_unsigned(std::string_view key) const {
    const auto* member = find(key);
    if (member == nullptr || member->kind != Kind::Unsigned) return std::nullopt;
    return member->count;
  }
  const StringList* get_string_list(std::string_view key) const {
    const auto* member = find(key);
    if (member == nullptr || member->kind != Kind::TextList) return nullptr;
    return &std::get<StringList>(stored(*member));
  }

  nlohmann::json to_json() const;
  static Observation from_json(const nlohmann::json& json);

  bool operator==(const Observation& other) const;

 private:
  using StoredValue = std::variant<std::string, StringList, nlohmann::json>;
  static constexpr std::size_t kInlineMembers = 6;
  struct Stored {
    std::vector<StoredValue> values;
    std::optional<nlohmann::json> non_object;  // the value itself when it is not an object
    std::vector<Member> members;               // all of them, once there are more than fit inline
  };

  bool spilled() const { return stored_ && !stored_->members.empty(); }
  std::span<Member> mutable_members() {
    if (spilled()) return stored_->members;
    return {inline_members_.data(), inline_count_};
  }

  // The member with this key, added (as null) when absent.
  Member& member_for(std::string_view key) {
    const auto bit = detail::observation_key_bit(key);
    if ((key_bits_ & bit) != 0) {
      for (auto& member : mutable_members()) {
        if (member.key() == key) return member;
      }
    }
    key_bits_ |= bit;
    Member& added = inline_count_ < kInlineMembers && !spilled() ? inline_members_[inline_count_++]
                                                                 : spill_one();
    added = Member{};
    added.key_data = key.data();
    added.key_size = static_cast<std::uint32_t>(key.size());
    return added;
  }
  // A new member past the inline ones: every member then lives in the stored list.
  Member& spill_one();
  Observation& set_stored(std::string_view key, Kind kind, StoredValue value);
  void set_long_dimension(std::string_view dimension);
  const StoredValue& stored(const Member& member) const { return stored_->values[member.slot]; }
  Stored& storage();

  std::array<Member, kInlineMembers> inline_members_;
  std::uint8_t inline_count_ = 0;
  std::uint64_t key_bits_ = 0;  // the union of the members' key bits
  // Most records hold nothing stored: dropping one must cost a test, not a call.
  struct StoredDeleter {
    void operator()(Stored* stored) const;
  };
  std::unique_ptr<Stored, StoredDeleter> stored_;
};

// A key with static lifetime equal to `key`, for records whose keys are not literals.
std::string_view intern_key(std::string_view key);

// A text with static lifetime equal to `text`, for a member value that many records repeat, so
// that they can view it (`set_text_view`) rather than each own a copy. Values come from agents,
// so only the first `kMaxInternedTexts` distinct texts (each at most `kMaxInternedTextSize`
// bytes) are kept; past that, or for a longer text, it gives nothing and the caller copies.
inline constexpr std::size_t kMaxInternedTexts = 4096;
inline constexpr std::size_t kMaxInternedTextSize = 256;
std::optional<std::string_view> intern_text(std::string_view text);

}  // namespace brask::core
