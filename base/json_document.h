// Building a JSON document from the events of nlohmann's parser, for readers that must not trust
// their input: nesting deeper than a limit is refused (so nothing later walks an unbounded
// depth), the parser's error is kept instead of thrown, a repeated name in one object is made
// explicit (the last value wins, as in the library's own builder, and the reader is told), and an
// integer that only fits a double is noted.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oak {

// Why the parser stopped.
struct JsonParseFailure {
  std::size_t offset;   // as the parser counts: one past the last byte it read
  std::string what;     // the library's text, with its "[json.exception.…] " prefix
  bool names_position;  // whether `what` names the line and column already
};

class JsonDocumentBuilder {
 public:
  using json = nlohmann::json;

  // `max_nesting` counts open objects and arrays, the outermost included.
  explicit JsonDocumentBuilder(std::size_t max_nesting) : max_nesting_(max_nesting) {}
  virtual ~JsonDocumentBuilder() = default;
  JsonDocumentBuilder(const JsonDocumentBuilder&) = delete;
  JsonDocumentBuilder& operator=(const JsonDocumentBuilder&) = delete;

  // Parses all of `text` (nothing but whitespace may follow the value). False when the text is
  // not JSON or nests too deep; `failure` or `too_deep` then says why.
  bool parse(std::string_view text);

  json& root() { return root_; }
  bool too_deep() const { return too_deep_; }
  const std::optional<JsonParseFailure>& failure() const { return failure_; }
  // The first integer (written without fraction or exponent) too large for 64 bits, which the
  // document holds as a rounded double; empty when there is none.
  const std::string& inexact_integer() const { return inexact_integer_; }

  // The parser's events.
  bool null() { return add(json(nullptr)); }
  bool boolean(bool value) { return add(json(value)); }
  bool number_integer(json::number_integer_t value) { return add(json(value)); }
  bool number_unsigned(json::number_unsigned_t value) { return add(json(value)); }
  bool number_float(json::number_float_t value, const json::string_t& literal);
  bool string(json::string_t& value) { return add(json(std::move(value))); }
  // The JSON reader never reports binary values; only the binary formats do.
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& name);
  bool parse_error(std::size_t offset, const std::string& token,
                   const nlohmann::detail::exception& error);

 protected:
  // A container has been placed in `parent` (null for the root), under `current_key()` when the
  // parent is an object.
  virtual void opened(const json* /*parent*/, const json& /*container*/) {}
  virtual void closed() {}
  // The innermost open object already holds `name`; its value is about to be replaced.
  virtual void repeated(std::string_view /*name*/) {}
  // The name the innermost open object's latest value is placed under.
  const std::string& current_key() const { return key_; }

 private:
  json* place(json&& value);
  bool add(json&& value) {
    place(std::move(value));
    return true;
  }
  bool open(json::value_t type);
  bool close();

  std::size_t max_nesting_;
  json root_;
  // Open containers, innermost last. The pointers stay valid: a container only grows while it is
  // the innermost open one, and then nothing inside it is open.
  std::vector<json*> open_;
  std::string key_;
  std::optional<JsonParseFailure> failure_;
  std::string inexact_integer_;
  bool too_deep_ = false;
};

}  // namespace oak
