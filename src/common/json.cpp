#include "common/json.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmora {
namespace {

void dump_into(std::string& out, const Json& value, Escape escape) {
  const bool ascii = escape == Escape::NonAscii;
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        out += Json(it.key()).dump(-1, ' ', ascii, Json::error_handler_t::replace);
        out += ": ";
        dump_into(out, it.value(), escape);
      }
      out += '}';
      break;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        dump_into(out, item, escape);
      }
      out += ']';
      break;
    }
    default:
      out += value.dump(-1, ' ', ascii, Json::error_handler_t::replace);
  }
}

// Builds the same value the library's own reader builds, member for member: a name met again in one
// object keeps its first place and takes the last value. The library finds a name already there
// by walking every member before it, which makes an object of n members cost n squared string
// comparisons; a bot manifest names thousands of files. Here an object that grew past a few members
// gets an index of its names' hashes, and only names with the same hash are compared.
class ValueBuilder {
 public:
  using Object = Json::object_t;

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(Json::number_integer_t v) { return put(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(v); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return put(v); }
  bool string(Json::string_t& v) { return put(std::move(v)); }
  bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) {
    open_.push_back({put_ref(Json::value_t::object), {}});
    return true;
  }
  bool key(Json::string_t& name) {
    Open& o = open_.back();
    auto& members = o.value->get_ref<Object&>();
    auto& list = static_cast<Object::Container&>(members);
    if (list.size() < kIndexFrom) {
      for (auto& member : list)
        if (member.first == name) return at(member.second);
    } else {
      if (o.index.empty()) {
        o.index.reserve(list.size() * 2);
        for (std::size_t i = 0; i < list.size(); ++i) o.index.emplace(hash(list[i].first), i);
      }
      const std::size_t h = hash(name);
      for (auto [it, end] = o.index.equal_range(h); it != end; ++it)
        if (list[it->second].first == name) return at(list[it->second].second);
      o.index.emplace(h, list.size());
    }
    list.emplace_back(std::move(name), nullptr);
    return at(list.back().second);
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    open_.push_back({put_ref(Json::value_t::array), {}});
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  Json take() { return std::move(root_); }

 private:
  static constexpr std::size_t kIndexFrom = 16;

  struct Open {
    Json* value;
    std::unordered_multimap<std::size_t, std::size_t> index;  // hash of a name, its place
  };

  static std::size_t hash(const std::string& name) { return std::hash<std::string_view>{}(name); }

  bool at(Json& slot) {
    member_ = &slot;
    return true;
  }

  template <typename V>
  bool put(V&& v) {
    put_ref(std::forward<V>(v));
    return true;
  }

  // Where the value goes: the whole document, the end of the open array, or the member just named.
  template <typename V>
  Json* put_ref(V&& v) {
    if (open_.empty()) {
      root_ = Json(std::forward<V>(v));
      return &root_;
    }
    Json* parent = open_.back().value;
    if (parent->is_array()) {
      auto& items = parent->get_ref<Json::array_t&>();
      items.emplace_back(std::forward<V>(v));
      return &items.back();
    }
    *member_ = Json(std::forward<V>(v));
    return member_;
  }

  Json root_;
  std::vector<Open> open_;
  Json* member_ = nullptr;
};

}  // namespace

std::string dump_json(const Json& value, Escape escape) {
  std::string out;
  dump_into(out, value, escape);
  return out;
}

std::string text_form(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return dump_json(value, Escape::Keep);
}

std::size_t json_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > deepest) deepest = depth;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return deepest;
}

std::optional<Json> parse_json(std::string_view text, const JsonLimits& limits) {
  if (text.size() > limits.max_bytes || json_depth(text) > limits.max_depth) return std::nullopt;
  // The parser takes a NUL byte for the end of the text, so "{}" followed by a NUL and anything at
  // all would pass as "{}". JSON text holds no NUL byte anywhere, not even inside a string.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  ValueBuilder builder;
  if (!Json::sax_parse(text.begin(), text.end(), &builder)) return std::nullopt;
  return builder.take();
}

}  // namespace velmora
