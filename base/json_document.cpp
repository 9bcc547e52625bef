#include "base/json_document.h"

#include <utility>

namespace oak {

bool JsonDocumentBuilder::parse(std::string_view text) {
  return json::sax_parse(text.begin(), text.end(), this, nlohmann::detail::input_format_t::json,
                         /*strict=*/true);
}

bool JsonDocumentBuilder::number_float(json::number_float_t value, const json::string_t& literal) {
  // The parser holds an integer that does not fit 64 bits as a double: written back it would be
  // a floating-point number, rounded. Numbers written with a fraction or an exponent are doubles
  // to every reader.
  if (inexact_integer_.empty() && literal.find_first_of(".eE") == std::string::npos) {
    inexact_integer_ = literal;
  }
  return add(json(value));
}

bool JsonDocumentBuilder::key(json::string_t& name) {
  const auto& object = open_.back()->get_ref<const json::object_t&>();
  if (object.contains(name)) repeated(name);
  key_ = std::move(name);
  return true;
}

bool JsonDocumentBuilder::parse_error(std::size_t offset, const std::string&,
                                      const nlohmann::detail::exception& error) {
  failure_ = JsonParseFailure{
      offset, error.what(), dynamic_cast<const nlohmann::detail::parse_error*>(&error) != nullptr};
  return false;
}

nlohmann::json* JsonDocumentBuilder::place(json&& value) {
  if (open_.empty()) {
    root_ = std::move(value);
    return &root_;
  }
  json& container = *open_.back();
  if (container.is_array()) {
    auto& array = container.get_ref<json::array_t&>();
    array.push_back(std::move(value));
    return &array.back();
  }
  // The key is copied, not moved: a container opened here still reads it as its own name.
  auto& object = container.get_ref<json::object_t&>();
  return &object.insert_or_assign(key_, std::move(value)).first->second;
}

bool JsonDocumentBuilder::open(json::value_t type) {
  if (open_.size() >= max_nesting_) {
    too_deep_ = true;
    return false;
  }
  const json* parent = open_.empty() ? nullptr : open_.back();
  json* container = place(json(type));
  open_.push_back(container);
  opened(parent, *container);
  return true;
}

bool JsonDocumentBuilder::close() {
  open_.pop_back();
  closed();
  return true;
}

}  // namespace oak
