#include "common/json.h"

#include <set>
#include <vector>

namespace ostrand {
namespace {

// Builds the value itself so that the depth cap and the duplicate check apply while reading.
class StrictBuilder {
 public:
  // With `cut`, containers deeper than the cap are read past instead of refused, and the outer
  // object's member names under which that happened are collected there.
  StrictBuilder(Json& root, const JsonReadOptions& options, std::set<std::string>* cut = nullptr)
      : root_(root), options_(options), cut_(cut) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v)); }
  bool string(std::string& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& name) {
    if (skipped_ > 0) return true;
    Frame& f = stack_.back();
    if (options_.reject_duplicate_names && stack_.size() == 1 && !f.names.insert(name).second)
      return fail("duplicate member name \"" + name + "\"");
    f.key = std::move(name);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (error_.empty()) error_ = ex.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  struct Frame {
    Json* value;
    std::string key;
    std::set<std::string> names;
  };

  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }

  Json* place(Json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& f = stack_.back();
    if (f.value->is_array()) {
      f.value->push_back(std::move(v));
      return &f.value->back();
    }
    // The duplicate check above already ran; without it the last value wins, as usual.
    Json& slot = (*f.value)[f.key];
    slot = std::move(v);
    return &slot;
  }

  bool put(Json&& v) {
    if (skipped_ == 0) place(std::move(v));
    return true;
  }

  bool open(Json&& container) {
    if (skipped_ > 0 || stack_.size() >= options_.max_depth) {
      if (!cut_) return fail("JSON nested deeper than " + std::to_string(options_.max_depth) + " levels");
      if (skipped_++ == 0 && !stack_.empty() && stack_.front().value->is_object()) cut_->insert(stack_.front().key);
      return true;
    }
    stack_.push_back(Frame{place(std::move(container)), {}, {}});
    return true;
  }

  bool close() {
    if (skipped_ > 0) {
      --skipped_;
      return true;
    }
    stack_.pop_back();
    return true;
  }

  Json& root_;
  const JsonReadOptions& options_;
  std::set<std::string>* cut_;
  std::size_t skipped_ = 0;  // depth inside a container that is read past
  std::vector<Frame> stack_;
  std::string error_;
};

}  // namespace

namespace {

Result<void> read_into(std::string_view text, StrictBuilder& builder) {
  // The library skips a byte-order mark on its own; it is not JSON.
  if (text.starts_with("\xEF\xBB\xBF")) return failure("syntax error: a byte-order mark is not JSON");
  // The library also takes a NUL byte for the end of the input, which would leave whatever
  // follows it unread. No raw NUL can stand anywhere in JSON, so one is an error wherever it is.
  if (text.find('\0') != std::string_view::npos) return failure("syntax error: a NUL byte is not JSON");
  const bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  if (!ok) return failure(builder.error().empty() ? "invalid JSON" : builder.error());
  return {};
}

}  // namespace

Result<Json> parse_json(std::string_view text, JsonReadOptions options) {
  Json root;
  StrictBuilder builder(root, options);
  if (auto ok = read_into(text, builder); !ok) return failure(ok.error());
  return root;
}

Result<ShallowJson> parse_json_shallow(std::string_view text, std::size_t max_depth) {
  ShallowJson out;
  const JsonReadOptions options{.max_depth = max_depth};
  StrictBuilder builder(out.value, options, &out.cut);
  if (auto ok = read_into(text, builder); !ok) return failure(ok.error());
  return out;
}

std::string dump_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string dump_json(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace ostrand
