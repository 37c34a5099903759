/*
 * Implements the parts of Observation that touch its heap side. The Stored block is made on first
 * need through storage(). It holds owned texts, text lists and other JSON by slot, the full member
 * list once a seventh member is added, or the whole value when the JSON was not an object. Setters
 * find or add a member through member_for, then write a scalar inline or place a value in Stored.
 * to_json and from_json convert to and from nlohmann::json, and equality compares those JSON
 * forms. intern_key and intern_text hand out views into process-long sets.
 */
#include "brask/core/observation.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <set>

namespace brask::core {

void Observation::set_long_dimension(std::string_view dimension) {
  set_text(kDimensionKey, std::string(dimension));
}

// Inline members are copied as they are; their slot indices stay valid because the whole Stored
// block is copied with its values in the same places.
Observation::Observation(const Observation& other)
    : inline_members_(other.inline_members_),
      inline_count_(other.inline_count_),
      key_bits_(other.key_bits_),
      stored_(other.stored_ ? new Stored(*other.stored_) : nullptr) {}

void Observation::StoredDeleter::operator()(Stored* stored) const {
  delete stored;
}

// On the first spill every inline member is copied into the list, which is read from then on while
// the inline array is left untouched; with six inline members, the seventh key makes a list of
// seven.
Observation::Member& Observation::spill_one() {
  auto& members = storage().members;
  if (members.empty()) {
    members.assign(inline_members_.begin(), inline_members_.begin() + inline_count_);
  }
  return members.emplace_back();
}

Observation& Observation::operator=(const Observation& other) {
  // Builds the full copy first and then move-assigns it, so the old Stored block is released only
  // once the copy exists.
  if (this != &other) *this = Observation(other);
  return *this;
}

Observation::Stored& Observation::storage() {
  if (!stored_) stored_.reset(new Stored());
  return *stored_;
}

Observation& Observation::set_stored(std::string_view key, Kind kind, StoredValue value) {
  auto& values = storage().values;
  auto& member = member_for(key);
  // A member that already held a stored value reuses its slot, so setting a key again does not
  // grow the values list; a member that was a scalar or viewed text gets a new slot at the end.
  const bool owns_slot = member.kind == Kind::OwnedText || member.kind == Kind::TextList ||
                         member.kind == Kind::OtherJson;
  if (owns_slot) {
    values[member.slot] = std::move(value);  // a replaced value gives its slot to the new one
  } else {
    member.slot = values.size();
    values.push_back(std::move(value));
  }
  member.kind = kind;
  return *this;
}

Observation& Observation::set_text(std::string_view key, std::string value) {
  return set_stored(key, Kind::OwnedText, std::move(value));
}

Observation& Observation::set_texts(std::string_view key, StringList value) {
  return set_stored(key, Kind::TextList, std::move(value));
}

Observation& Observation::set(std::string_view key, Value value) {
  return std::visit(
      [&](auto&& v) -> Observation& {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return set_text(key, std::move(v));
        } else if constexpr (std::is_same_v<T, StringList>) {
          return set_texts(key, std::move(v));
        } else if constexpr (std::is_same_v<T, nlohmann::json>) {
          return set_stored(key, Kind::OtherJson, std::move(v));
        } else {
          // Scalars need no Stored block: they go in the member's union, with the kind written
          // alongside so readers pick the right field.
          auto& member = member_for(key);
          if constexpr (std::is_same_v<T, std::nullptr_t>) {
            member.kind = Kind::Null;
          } else if constexpr (std::is_same_v<T, bool>) {
            member.kind = Kind::Bool;
            member.flag = v;
          } else if constexpr (std::is_same_v<T, std::uint64_t>) {
            member.kind = Kind::Unsigned;
            member.count = v;
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            member.kind = Kind::Signed;
            member.integer = v;
          } else {
            member.kind = Kind::Float;
            member.number = v;
          }
          return *this;
        }
      },
      std::move(value));
}

nlohmann::json Observation::to_json() const {
  if (!is_object()) return *stored_->non_object;
  nlohmann::json out = nlohmann::json::object();
  for (const auto& member : members()) {
    // nlohmann objects sort by key, so the set order is lost here; member_for keeps keys distinct,
    // so no slot is written twice.
    auto& slot = out[std::string(member.key())];
    switch (member.kind) {
      case Kind::Null:
        slot = nullptr;
        break;
      case Kind::Bool:
        slot = member.flag;
        break;
      case Kind::Unsigned:
        slot = member.count;
        break;
      case Kind::Signed:
        slot = member.integer;
        break;
      case Kind::Float:
        slot = member.number;
        break;
      case Kind::ViewedText:
        slot = std::string(member.text, member.text_size);
        break;
      case Kind::OwnedText:
      case Kind::TextList:
      case Kind::OtherJson:
        slot = std::visit([](const auto& v) { return nlohmann::json(v); }, stored(member));
        break;
    }
  }
  return out;
}

Observation Observation::from_json(const nlohmann::json& json) {
  Observation record;
  if (!json.is_object()) {
    record.storage().non_object = json;
    return record;
  }
  for (const auto& [text, value] : json.items()) {
    // The key strings belong to the parsed JSON, so each is interned to outlive the record.
    const auto key = intern_key(text);
    switch (value.type()) {
      case nlohmann::json::value_t::null:
        record.set(key, nullptr);
        break;
      case nlohmann::json::value_t::boolean:
        record.set(key, value.get<bool>());
        break;
      case nlohmann::json::value_t::number_unsigned:
        record.set_count(key, value.get<std::uint64_t>());
        break;
      case nlohmann::json::value_t::number_integer:
        record.set(key, value.get<std::int64_t>());
        break;
      case nlohmann::json::value_t::number_float:
        record.set_number(key, value.get<double>());
        break;
      case nlohmann::json::value_t::string:
        record.set_text(key, value.get<std::string>());
        break;
      case nlohmann::json::value_t::array:
        // An array holding only strings, the empty array included, becomes a text list; any other
        // array falls through and is kept as JSON.
        if (std::all_of(value.begin(), value.end(), [](const auto& e) { return e.is_string(); })) {
          record.set_texts(key, value.get<StringList>());
          break;
        }
        [[fallthrough]];
      default:
        record.set_stored(key, Kind::OtherJson, value);
    }
  }
  return record;
}

bool Observation::operator==(const Observation& other) const {
  // Comparing the JSON forms makes member order, and viewed versus owned text, irrelevant, at the
  // cost of building two trees.
  return to_json() == other.to_json();
}

std::string_view intern_key(std::string_view key) {
  static std::mutex mutex;
  // Set nodes never move and nothing is erased, so each returned view stays valid for the process.
  static auto* keys = new std::set<std::string, std::less<>>();  // lives for the process
  std::lock_guard lock(mutex);
  auto found = keys->find(key);
  if (found == keys->end()) found = keys->emplace(key).first;
  return *found;
}

std::optional<std::string_view> intern_text(std::string_view text) {
  // The size test runs before the lock is taken; once the set is full, texts already in it are
  // still found, and only new ones get nothing.
  if (text.size() > kMaxInternedTextSize) return std::nullopt;
  static std::mutex mutex;
  static auto* texts = new std::set<std::string, std::less<>>();  // lives for the process
  std::lock_guard lock(mutex);
  auto found = texts->find(text);
  if (found == texts->end()) {
    if (texts->size() >= kMaxInternedTexts) return std::nullopt;
    found = texts->emplace(text).first;
  }
  return std::string_view(*found);
}

}  // namespace brask::core
