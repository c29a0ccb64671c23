/*
 * Checks reading and writing of described types in both directions, with exact texts for most
 * errors. The sample types each carry a describe_json overload that lists their members, and
 * Sample combines the different kinds of member in one record. read works on JSON text and puts
 * line and column in its messages, while from_value works on a parsed Value and has no place to
 * give, so the two are tested apart where they word a failure differently. read_error and
 * value_error turn an expected refusal into its message for the tests to compare.
 */
#include "json/record.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace sample {

struct Span {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  bool operator==(const Span&) const = default;
};
constexpr auto describe_json(const Span*) {
  using namespace json::record;
  return record<Span>("Span", field("start_ms", &Span::start_ms), field("end_ms", &Span::end_ms));
}

// The JSON texts are those given in the description, not the enumerator names, and case counts:
// "linear" reads, "Linear" is an unknown variant.
enum class Ease { None, Linear, EaseIn };
constexpr auto describe_json(const Ease*) {
  using namespace json::record;
  return enumeration<Ease>("Ease", name(Ease::None, "none"), name(Ease::Linear, "linear"),
                           name(Ease::EaseIn, "ease-in"));
}

// Its one field has no default, so a tagged value that names this alternative but lacks person_id
// is refused.
struct Person {
  std::uint64_t person_id = 0;
  bool operator==(const Person&) const = default;
};
constexpr auto describe_json(const Person*) {
  using namespace json::record;
  return record<Person>("Person", field("person_id", &Person::person_id));
}
// Has no fields, so as an alternative of Target the tag alone makes a complete value.
struct Speaker {
  bool operator==(const Speaker&) const = default;
};
constexpr auto describe_json(const Speaker*) { return json::record::record<Speaker>("Speaker"); }
using Target = std::variant<Person, Speaker>;
constexpr auto describe_json(const Target*) {
  using namespace json::record;
  // "kind" is the key that holds the tag. For each alternative the first text is the tag in the
  // JSON and the second is the name used in messages, as in "struct variant Target::Person".
  return tagged<Target>("Target", "kind", alternative<Person>("person", "Person"),
                        alternative<Speaker>("speaker", "Speaker"));
}

// Converter for the lenient member: it keeps the strings of an array in order and drops other
// items, and anything but an array gives an empty list. It has no way to fail, so an odd value
// cannot make the whole record unreadable.
std::vector<std::string> strings_only(const json::record::Value& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& item : v) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

// One record that exercises every kind of member.
struct Sample {
  std::string name;
  std::uint32_t size = 12;                  // defaulted
  double x = 85.0;                          // defaulted
  std::optional<double> opacity;            // optional, written as null
  std::optional<std::string> label;         // optional, left out when absent
  std::array<double, 2> range{};            // required pair
  std::vector<Span> spans;                  // defaulted list
  Ease ease = Ease::None;                   // defaulted enum
  std::vector<std::string> pool;            // lenient
  bool operator==(const Sample&) const = default;
};
constexpr auto describe_json(const Sample*) {
  using namespace json::record;
  // The order of the fields is part of the format. It is the order in which the writer puts the
  // keys and the position of each member in the array form, from name at index 0 to pool at index
  // 8. Moving a line here changes the expected texts and the array inputs below.
  return record<Sample>("Sample",
                        field("name", &Sample::name),
                        field("size", &Sample::size).or_default(),
                        field("x", &Sample::x).or_default(),
                        field("opacity", &Sample::opacity),
                        field("label", &Sample::label).omit_if_absent(),
                        field("range", &Sample::range),
                        field("spans", &Sample::spans).or_default(),
                        field("ease", &Sample::ease).or_default(),
                        lenient("pool", &Sample::pool, strings_only));
}

}  // namespace sample

// This variant is made of std and built-in types only, so argument-dependent lookup would not
// search the sample namespace for a describe_json. The description is given by specialising
// Describe instead.
template <>
struct json::record::Describe<std::variant<std::int64_t, std::string>> {
  static constexpr auto get() { return untagged<std::variant<std::int64_t, std::string>>("Arg"); }
};

namespace {

using json::record::from_value;
using json::record::read;
using json::record::Value;
using json::record::write;
using sample::Sample;

// Returns the message with which the text reader refuses the input. If the input is accepted, the
// test is marked as failed and a fixed text is returned, so that error() is not called on a result
// that holds a value.
std::string read_error(std::string_view text) {
  auto r = read<Sample>(text);
  EXPECT_FALSE(r.has_value()) << text;
  if (r) return "read unexpectedly";
  EXPECT_EQ(r.error().kind, error::ErrorKind::Json);
  return r.error().text;
}

// The same for the parsed route. The text must itself be valid JSON, because it is parsed before
// from_value sees it.
std::string value_error(std::string_view text) {
  auto r = from_value<Sample>(Value::parse(text));
  EXPECT_FALSE(r.has_value()) << text;
  return r ? "read unexpectedly" : r.error().text;
}

TEST(JsonRecord, ObjectAndArrayFormsReadTheSameRecord) {
  auto obj = read<Sample>(
      R"({"name":"a","size":3,"x":1,"opacity":null,"range":[0,95.5],"spans":[[1,2]],"ease":"linear","pool":["p"]})");
  // The fourth and fifth elements are opacity and label, both null. The span is written here as an
  // object and above as the pair [1,2], so both forms are covered inside a list as well.
  auto arr = read<Sample>(R"(["a",3,1,null,null,[0,95.5],[{"start_ms":1,"end_ms":2}],"linear",["p"]])");
  ASSERT_TRUE(obj.has_value()) << obj.error().text;
  ASSERT_TRUE(arr.has_value()) << arr.error().text;
  EXPECT_EQ(*obj, *arr);
  // The input has the integer 1; a double member takes it.
  EXPECT_EQ(obj->x, 1.0);
  EXPECT_EQ(obj->spans, (std::vector<sample::Span>{{1, 2}}));
  EXPECT_EQ(obj->ease, sample::Ease::Linear);
}

TEST(JsonRecord, AbsentMembersTakeTheirDefaults) {
  // The unknown key holds nested data on purpose: the reader has to step over all of it and still
  // find name behind it.
  auto r = read<Sample>(R"({"range":[1,2],"unknown":{"deep":[1,{"x":null}]},"name":"n"})");
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->size, 12u);
  EXPECT_EQ(r->x, 85.0);
  EXPECT_FALSE(r->opacity.has_value());
  EXPECT_TRUE(r->spans.empty());
  // An array may stop before defaulted members, not before an optional one.
  EXPECT_EQ(read_error(R"(["n"])"), "invalid length 3, expected struct Sample with 9 elements at line 1 column 5");
  // Six elements reach as far as range, the last member that must be given, so spans, ease and
  // pool may be missing. In the one-element case above, size and x are filled from their defaults
  // and opacity at index 3 stops the reading, hence "invalid length 3".
  auto shortest = read<Sample>(R"(["n",1,2,null,"l",[1,2]])");
  ASSERT_TRUE(shortest.has_value()) << shortest.error().text;
  EXPECT_EQ(shortest->label, "l");
}

TEST(JsonRecord, TextReaderMessagesCarryTheirPlace) {
  // Columns count from 1 and point to where the reader stood when it noticed the fault. The text
  // {"range":[1,2]} has 15 characters, and a missing name is known only at the closing brace, so
  // column 15. A duplicate key is noticed at its closing quote, a wrong number at its last digit.
  // Empty text gives column 0. The value 4294967296 is one more than a u32 can hold.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"range":[1,2]})", "missing field `name` at line 1 column 15"},
      {"{\"name\":\"a\",\n\"name\":\"b\",\"range\":[1,2]}", "duplicate field `name` at line 2 column 6"},
      {R"({"name":"a","range":[1,2],"size":12.0})", "invalid type: floating point `12.0`, expected u32 at line 1 column 37"},
      {R"({"name":"a","range":[1,2],"size":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 35"},
      {R"({"name":"a","range":[1,2],"size":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 43"},
      {R"({"name":null,"range":[1,2]})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"name":"a","range":[1]})", "invalid length 1, expected an array of length 2 at line 1 column 23"},
      {R"({"name":"a","range":[1,2,3]})", "trailing characters at line 1 column 26"},
      {R"({"name":"a","range":"x"})", "invalid type: string \"x\", expected an array of length 2 at line 1 column 23"},
      {R"({"name":"a","range":[1,2],"ease":"Linear"})",
       "unknown variant `Linear`, expected one of `none`, `linear`, `ease-in` at line 1 column 41"},
      {R"({"name":"a","range":[1,2],"spans":{}})", "invalid type: map, expected a sequence at line 1 column 35"},
      {R"({"name":"a","range":[1,2],"spans":[true]})", "invalid type: boolean `true`, expected struct Span at line 1 column 39"},
      {R"("text")", "invalid type: string \"text\", expected struct Sample at line 1 column 6"},
      {R"({"name":"a","range":[1,2]} x)", "trailing characters at line 1 column 28"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"name":"a","range":[1,2],"x":1e999})", "number overflow parsing '1e999' at line 1 column 35"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(read_error(text), message) << text;
}

TEST(JsonRecord, ValueReaderMessagesHaveNoPlace) {
  EXPECT_EQ(value_error(R"({"range":[1,2]})"), "missing field `name`");
  // The text reader calls the same surplus element "trailing characters"; here the array is
  // already parsed and its full length can be told.
  EXPECT_EQ(value_error(R"({"name":"a","range":[1,2,3]})"),
            "invalid length 3, expected fewer elements in array");
  // Sample has nine members, so the tenth element is one too many.
  EXPECT_EQ(value_error(R"(["a",1,2,null,null,[1,2],[],"none",[],9])"),
            "invalid length 10, expected fewer elements in array");
  EXPECT_EQ(value_error(R"({"name":"a","range":[1,2],"ease":3})"),
            "invalid type: integer `3`, expected string or map");
  EXPECT_EQ(value_error(R"({"name":"a","range":[1,2],"ease":{}})"),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(value_error(R"({"name":"a","range":[1,2],"ease":{"linear":1}})"),
            "invalid type: integer `1`, expected unit");
  // An enum may also be a map with a single key, where the key is the variant and its value must
  // be null. The three refusals above are a number, a map without a key and a value other than
  // null.
  auto unit = from_value<Sample>(Value::parse(R"({"name":"a","range":[1,2],"ease":{"ease-in":null}})"));
  ASSERT_TRUE(unit.has_value()) << unit.error().text;
  EXPECT_EQ(unit->ease, sample::Ease::EaseIn);
}

TEST(JsonRecord, LenientMembersAcceptAnyValueButStillRefuseDuplicates) {
  auto r = read<Sample>(R"({"name":"a","range":[1,2],"pool":["a",1,null,"b",{"k":[]}]})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->pool, (std::vector<std::string>{"a", "b"}));
  auto other = read<Sample>(R"({"name":"a","range":[1,2],"pool":{"a":"b"}})");
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(other->pool.empty());
  // Leniency covers the value, not the key: the second pool is refused at its closing quote, in
  // column 42, although both values are fine.
  EXPECT_EQ(read_error(R"({"name":"a","range":[1,2],"pool":[],"pool":[]})"),
            "duplicate field `pool` at line 1 column 42");
  // Unknown keys may repeat: only the record's own keys are checked.
  EXPECT_TRUE(read<Sample>(R"({"name":"a","range":[1,2],"zz":1,"zz":2})").has_value());
}

TEST(JsonRecord, WriterKeepsDeclarationOrderAndNumberKinds) {
  Sample s;
  // Covers a quote, a newline, a control character and a letter outside ASCII. The first three
  // must be escaped, the last is written as it is.
  s.name = "q\"\n\x01é";
  s.range = {0, 95.5};
  s.spans = {{-5, 9223372036854775807}};
  auto text = write(s);
  ASSERT_TRUE(text.has_value());
  // The double 85.0 keeps its fraction while size is written as a plain integer. An absent opacity
  // is written as null, and an absent label leaves no key at all. The end of the span is the
  // largest int64, which would lose digits if it went through a double.
  EXPECT_EQ(*text,
            "{\"name\":\"q\\\"\\n\\u0001é\",\"size\":12,\"x\":85.0,\"opacity\":null,\"range\":[0.0,95.5],"
            "\"spans\":[{\"start_ms\":-5,\"end_ms\":9223372036854775807}],\"ease\":\"none\",\"pool\":[]}");
  s.label = "l";
  s.opacity = 0.1;
  text = write(s);
  ASSERT_TRUE(text.has_value());
  // Once present, label stands in its declared place between opacity and range, not at the end.
  EXPECT_NE(text->find(R"("opacity":0.1,"label":"l","range")"), std::string::npos) << *text;
}

TEST(JsonRecord, FloatsAreWrittenInTheShortestFormThatReadsBack) {
  // The pairs lie on both sides of the change to exponent form: 0.00001 is written out but 1.5e-7
  // is not, and 123456789012345.0 is written out but 1e16 is not. The last two are the smallest
  // positive and the largest finite double.
  const std::pair<double, const char*> cases[] = {
      {85.0, "85.0"}, {0.1, "0.1"}, {-2.5, "-2.5"}, {1e20, "1e20"}, {1.5e-7, "1.5e-7"},
      {0.00001, "0.00001"}, {1e16, "1e16"}, {123456789012345.0, "123456789012345.0"}, {-0.0, "-0.0"},
      {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const auto& [v, text] : cases) {
    EXPECT_EQ(json::record::format_float(v), text);
    // This comparison cannot see a lost sign, because -0.0 equals 0.0; the text comparison above
    // it does.
    EXPECT_EQ(Value::parse(text).get<double>(), v) << text;
  }
}

// A float widened to double shows digits it never had: 0.3f becomes 0.30000001192092896. The
// shortest form therefore has to be sought among floats, which gives "0.3".
TEST(JsonRecord, SinglePrecisionFloatsUseTheirOwnShortestForm) {
  const std::pair<float, const char*> cases[] = {
      {0.3f, "0.3"}, {8.0f, "8.0"}, {0.0008f, "0.0008"}, {1.0f / 3.0f, "0.33333334"}, {3.4028235e38f, "3.4028235e38"},
  };
  for (const auto& [v, text] : cases) {
    EXPECT_EQ(json::record::format_float32(v), text);
    EXPECT_EQ(json::record::read<float>(text).value(), v) << text;
    EXPECT_EQ(json::record::write(v).value(), text);
  }
  // Integers read as floats and are written back with a fraction.
  EXPECT_EQ(json::record::write(json::record::read<float>("1").value()).value(), "1.0");
  // A number in quotes is not taken as a float, although map keys are numbers in quotes.
  EXPECT_FALSE(json::record::read<float>("\"1\"").has_value());
  EXPECT_FALSE(json::record::write(std::numeric_limits<float>::infinity()).has_value());
}

// JSON has no text for NaN or infinity, and the byte 0xff cannot occur in UTF-8. Each bad value is
// put right before the next is set, so each refusal has a single cause, and the last write shows
// that nothing else in the record was at fault.
TEST(JsonRecord, NonFiniteNumbersAndBrokenTextAreRefusedWhenWriting) {
  Sample s;
  s.x = std::numeric_limits<double>::quiet_NaN();
  auto nan = write(s);
  ASSERT_FALSE(nan.has_value());
  EXPECT_EQ(nan.error().kind, error::ErrorKind::Json);
  // The message has to name the member, or a failure in a large record could not be traced.
  EXPECT_NE(nan.error().text.find("`x`"), std::string::npos) << nan.error().text;
  s.x = 1;
  s.range = {0, std::numeric_limits<double>::infinity()};
  EXPECT_FALSE(write(s).has_value());
  s.range = {0, 1};
  s.name = "bad \xff byte";
  EXPECT_FALSE(write(s).has_value());
  s.name = "ok";
  EXPECT_TRUE(write(s).has_value());
}

TEST(JsonRecord, DeepNestingFailsInsteadOfExhaustingTheStack) {
  // The brackets stand under an unknown key, so the depth limit must also hold for values that are
  // only skipped. 100000 levels must be refused, while 100 levels inside the object must still
  // read.
  const std::string deep = R"({"name":"a","range":[1,2],"zz":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_NE(read_error(deep).find("recursion limit exceeded"), std::string::npos);
  const std::string ok = R"({"name":"a","range":[1,2],"zz":)" + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_TRUE(read<Sample>(ok).has_value());
}

TEST(JsonRecord, TaggedEnumsReadBothFormsAndWriteTheTagFirst) {
  using sample::Target;
  // The tag comes last here, so the reader cannot count on knowing the alternative before it meets
  // the other fields. The unknown key is dropped, and writing puts the tag first.
  auto person = read<Target>(R"({"person_id":7,"extra":1,"kind":"person"})");
  ASSERT_TRUE(person.has_value()) << person.error().text;
  EXPECT_EQ(std::get<sample::Person>(*person).person_id, 7u);
  EXPECT_EQ(*write(*person), R"({"kind":"person","person_id":7})");
  // In the array form the first element is the tag and the fields follow it.
  auto seq = from_value<Target>(Value::parse(R"(["speaker"])"));
  ASSERT_TRUE(seq.has_value());
  EXPECT_TRUE(std::holds_alternative<sample::Speaker>(*seq));
  EXPECT_EQ(*write(*seq), R"({"kind":"speaker"})");

  // The two length messages count differently. ["person"] has length 0 because the tag is not
  // counted among the fields, while ["speaker",1] has length 2, the whole array.
  const std::pair<const char*, const char*> failures[] = {
      {"[]", "missing field `kind`"},
      {R"({"person_id":1})", "missing field `kind`"},
      {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"kind":"Person"})", "unknown variant `Person`, expected `person` or `speaker`"},
      {R"({"kind":"person"})", "missing field `person_id`"},
      {R"(["person"])", "invalid length 0, expected struct variant Target::Person with 1 element"},
      {R"(["speaker",1])", "invalid length 2, expected fewer elements in array"},
      {"3", "invalid type: integer `3`, expected internally tagged enum Target"},
  };
  for (const auto& [text, message] : failures) {
    auto r = from_value<Target>(Value::parse(text));
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().text, message) << text;
  }
  auto dup = read<Target>(R"({"kind":"speaker","kind":"speaker"})");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().text, "duplicate field `kind` at line 1 column 24");
}

TEST(JsonRecord, UntaggedEnumsTakeTheFirstAlternativeThatReads) {
  using Arg = std::variant<std::int64_t, std::string>;
  EXPECT_EQ(*read<Arg>("-4"), Arg{std::int64_t{-4}});
  EXPECT_EQ(*read<Arg>(R"("x")"), Arg{std::string("x")});
  // Neither alternative may bend a value to fit: 1.5 is not cut to an integer, and
  // 18446744073709551615 is too large for int64.
  for (const char* bad : {"1.5", "true", "18446744073709551615", "null"}) {
    auto r = read<Arg>(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().text.starts_with("data did not match any variant of untagged enum Arg")) << r.error().text;
  }
  EXPECT_EQ(*write(Arg{std::string("s")}), R"("s")");
}

TEST(JsonRecord, MapsWithNumberKeysUseDecimalTexts) {
  using Names = std::map<std::uint32_t, std::string>;
  auto names = read<Names>(R"({"10":"b","2":"a","0":"z"})");
  ASSERT_TRUE(names.has_value()) << names.error().text;
  // Entries come out in the order of the numbers. Sorted as texts, "10" would stand before "2".
  EXPECT_EQ(*write(*names), R"({"0":"z","2":"a","10":"b"})");
  // A number has exactly one accepted key text, so "01", "-0" and "1 " are refused. Otherwise "0"
  // and "-0" would be two keys for one entry. The size limits differ too: 4294967296 is read as an
  // integer and then found too large for u32, while the twenty nines do not fit 64 bits and are
  // out of range at once.
  const std::pair<const char*, const char*> failures[] = {
      {R"({"x":"a"})", "invalid value: expected key to be a number in quotes at line 1 column 4"},
      {R"({"":"a"})", "invalid value: expected key to be a number in quotes at line 1 column 3"},
      {R"({"-1":"a"})", "invalid value: integer `-1`, expected u32 at line 1 column 5"},
      {R"({"4294967296":"a"})", "invalid value: integer `4294967296`, expected u32 at line 1 column 13"},
      {R"({"01":"a"})", "invalid number at line 1 column 5"},
      {R"({"-0":"a"})", "invalid number at line 1 column 5"},
      {R"({"0":"a","-0":"b"})", "invalid number at line 1 column 13"},
      {R"({"1 ":"a"})", "invalid number at line 1 column 5"},
      {R"({"99999999999999999999":"a"})", "number out of range at line 1 column 23"},
      {R"({"1":2})", "invalid type: integer `2`, expected a string at line 1 column 6"},
      {R"([])", "invalid type: sequence, expected a map at line 1 column 1"},
  };
  for (const auto& [text, message] : failures) {
    auto r = read<Names>(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().text, message) << text;
  }
  // The smallest int64 is used because its magnitude is one more than the largest positive int64,
  // so negating a value read as positive would overflow.
  auto signed_keys = read<std::map<std::int64_t, double>>(R"({"-9223372036854775808":1,"5":2.5})");
  ASSERT_TRUE(signed_keys.has_value()) << signed_keys.error().text;
  EXPECT_EQ(*write(*signed_keys), R"({"-9223372036854775808":1.0,"5":2.5})");
  // Signed keys have one text for zero too; the parsed value reads the same way.
  auto negative_zero = read<std::map<std::int64_t, double>>(R"({"0":1,"-0":2})");
  ASSERT_FALSE(negative_zero.has_value());
  EXPECT_EQ(negative_zero.error().text, "invalid number at line 1 column 11");
  using SignedKeys = std::map<std::int64_t, double>;
  EXPECT_FALSE(from_value<SignedKeys>(Value::parse(R"({"-0":2})")).has_value());
}

TEST(JsonRecord, TrailingCommasAreNamed) {
  // Both Span fields are already given before the comma, so the comma is the only fault. The
  // column differs between the two inputs, and only the start of the message is compared.
  for (const char* text : {"[1,2,]", "{\"start_ms\":1,\"end_ms\":2, }"}) {
    auto r = read<sample::Span>(text);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text.starts_with("trailing comma at line 1 column ")) << r.error().text;
  }
}

TEST(JsonRecord, AnyValueMembersRoundTrip) {
  // A Value keeps the kind of each number, so 2.0 does not turn into 2, but not the order of the
  // keys: "a" is written before "b".
  auto v = read<Value>(R"({"b":[1,-2,2.0,"x",null,true],"a":{}})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*write(*v), R"({"a":{},"b":[1,-2,2.0,"x",null,true]})");
  auto map = read<std::map<std::string, std::int64_t>>(R"({"b":1,"a":2})");
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(*write(*map), R"({"a":2,"b":1})");
}

}  // namespace
