// A value of the wrong type is named in the same words by every reader of
// command input and of stored records, so the interface and the logs show
// one phrasing.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/job_input.hpp"
#include "config/library.hpp"
#include "domain/calibration.hpp"
#include "store/style_preset.hpp"

namespace {

template <class T>
std::string error_of(const T& read) {
  return read ? std::string("(read)") : read.error();
}

}  // namespace

TEST(Readers, AWrongTypeIsNamedTheSameByEveryReader) {
  const std::string wrong_type = "invalid type: integer `5`, expected a string";
  const std::pair<const char*, std::function<std::string()>> readers[] = {
      {"job input",
       [] {
         store::job::FileVideoSource source;
         return json::record::read_value_into(nlohmann::json::parse(R"({"path":5})"), source).value_or("(read)");
       }},
      {"style preset",
       [] {
         store::style_preset::SaveStylePreset input;
         return json::record::read_value_into(nlohmann::json::parse(R"({"name":5,"kind":"k","style":1})"), input)
             .value_or("(read)");
       }},
      {"library catalogue", [] { return error_of(config::library::parse(R"([{"kind":"song","name":5,"path":"p"}])")); }},
      {"device calibration",
       [] { return error_of(domain::calibration::from_json(R"({"schema_version":3,"fingerprint":5,"measured_at":""})")); }},
  };
  for (const auto& [reader, read] : readers) {
    const std::string message = read();
    EXPECT_TRUE(message.starts_with(wrong_type)) << reader << ": " << message;
  }
}
