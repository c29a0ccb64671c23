#pragma once
// What reading a record gives, as one comparable text: "ok" or the message
// (the text reader's without its place).
#include <string>

#include "json/record.hpp"

namespace records_test {

template <class T>
std::string text_outcome(const std::string& text) {
  auto r = json::record::read<T>(text);
  if (r) return "ok";
  const std::string& m = r.error().text;
  return m.substr(0, m.find(" at line "));
}

template <class T>
std::string value_outcome(const std::string& text) {
  auto r = json::record::from_value<T>(json::record::Value::parse(text));
  return r ? "ok" : r.error().text;
}

}  // namespace records_test
