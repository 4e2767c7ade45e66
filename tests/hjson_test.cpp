// The Hjson reader against the Hjson project's own conformance data (tests/data/hjson, see its
// README), then the behaviour that data does not cover: positions, duplicates, surrogate pairs,
// the byte order mark, limits and the wording of errors.
#include "hjson.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

const fs::path DATA_DIR = POURLINE_HJSON_TESTS_DIR;

struct Case {
  std::string name;
  fs::path input;
  bool must_fail() const { return name.starts_with("fail"); }
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

// Every NAME_test.hjson or NAME_test.json in the data folder.
std::vector<Case> conformance_cases() {
  std::vector<Case> cases;
  for (const auto& entry : fs::directory_iterator(DATA_DIR)) {
    const std::string file = entry.path().filename().string();
    const auto cut = file.find("_test.");
    if (cut == std::string::npos) continue;
    cases.push_back({file.substr(0, cut), entry.path()});
  }
  std::ranges::sort(cases, {}, &Case::name);
  return cases;
}

// The expected result; `charconv/` holds the correctly rounded form where upstream has two.
fs::path expected_file(const std::string& name, std::string_view extension) {
  const std::string file = name + "_result." + std::string(extension);
  const fs::path precise = DATA_DIR / "charconv" / file;
  return fs::exists(precise) ? precise : DATA_DIR / file;
}

bool is_integer(const json::value& v) {
  return v.is_int64() || v.is_uint64();
}

bool same_integer(const json::value& a, const json::value& b) {
  if (a.is_int64() && b.is_int64()) return a.get_int64() == b.get_int64();
  if (a.is_uint64() && b.is_uint64()) return a.get_uint64() == b.get_uint64();
  const json::value& s = a.is_int64() ? a : b;
  const json::value& u = a.is_int64() ? b : a;
  return s.get_int64() >= 0 && static_cast<std::uint64_t>(s.get_int64()) == u.get_uint64();
}

// Boost.JSON 1.81 reads some decimal numbers one unit in the last place off (its number reader
// is not correctly rounded), and it reads the expected files; our reader's own rounding is pinned
// exactly by literal values further down.
bool same_double(double got, double want) {
  return got == want || std::nextafter(got, want) == want;
}

// Structural comparison as the data's README asks: integers exactly, other numbers as doubles,
// object members in document order. Names the path of the first difference.
testing::AssertionResult same_value(const json::value& got, const json::value& want,
                                    const std::string& path = "$") {
  const auto differ = [&] {
    return testing::AssertionFailure() << "at " << path << ": got " << json::serialize(got)
                                       << ", want " << json::serialize(want);
  };
  if (got.is_number() && want.is_number()) {
    if (is_integer(got) && is_integer(want)) {
      return same_integer(got, want) ? testing::AssertionSuccess() : differ();
    }
    return same_double(got.to_number<double>(), want.to_number<double>())
               ? testing::AssertionSuccess()
               : differ();
  }
  if (got.kind() != want.kind()) return differ();
  if (want.is_array()) {
    const auto &g = got.get_array(), &w = want.get_array();
    if (g.size() != w.size()) return differ();
    for (std::size_t i = 0; i < w.size(); ++i) {
      if (auto r = same_value(g[i], w[i], path + "[" + std::to_string(i) + "]"); !r) return r;
    }
    return testing::AssertionSuccess();
  }
  if (want.is_object()) {
    const auto &g = got.get_object(), &w = want.get_object();
    if (g.size() != w.size()) return differ();
    for (auto gi = g.begin(), wi = w.begin(); wi != w.end(); ++gi, ++wi) {
      const std::string key(wi->key());
      if (gi->key() != wi->key()) return differ() << " (member order or keys differ)";
      if (auto r = same_value(gi->value(), wi->value(), path + "." + key); !r) return r;
    }
    return testing::AssertionSuccess();
  }
  return got == want ? testing::AssertionSuccess() : differ();
}

class Conformance : public testing::TestWithParam<Case> {};

TEST_P(Conformance, ReadsAsUpstreamExpects) {
  const Case& c = GetParam();
  const auto got = hjson::parse(read_file(c.input));
  if (c.must_fail()) {
    EXPECT_FALSE(got.has_value()) << "accepted: " << json::serialize(hjson::to_json(*got));
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  const fs::path result_json = expected_file(c.name, "json");
  ASSERT_TRUE(fs::exists(result_json)) << result_json;
  const json::value want = json::parse(read_file(result_json));
  EXPECT_TRUE(same_value(hjson::to_json(*got), want));

  // The same value as upstream's writer prints it must read back to the same value.
  const fs::path result_hjson = expected_file(c.name, "hjson");
  ASSERT_TRUE(fs::exists(result_hjson)) << result_hjson;
  const auto again = hjson::parse(read_file(result_hjson));
  ASSERT_TRUE(again.has_value()) << result_hjson << ": " << again.error().to_string();
  EXPECT_TRUE(same_value(hjson::to_json(*again), want)) << result_hjson;
}

INSTANTIATE_TEST_SUITE_P(HjsonData, Conformance, testing::ValuesIn(conformance_cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// Upstream's runner walks testlist.txt; the folder listing above must cover exactly that list.
TEST(ConformanceData, ListingMatchesUpstreamList) {
  std::set<std::string> listed, found;
  std::ifstream list(DATA_DIR / "testlist.txt");
  ASSERT_TRUE(list) << DATA_DIR;
  for (std::string line; std::getline(list, line);) {
    if (!line.empty()) listed.insert(line);
  }
  for (const Case& c : conformance_cases()) found.insert(c.input.filename().string());
  EXPECT_EQ(found, listed);
}

// Reading and the other helpers.

hjson::Value parse_ok(std::string_view text, hjson::Root root = hjson::Root::any) {
  auto v = hjson::parse(text, root);
  EXPECT_TRUE(v.has_value()) << text << "\n" << (v ? "" : v.error().to_string());
  return v ? *v : hjson::Value{};
}

const hjson::Object& object_of(const hjson::Value& v) {
  return std::get<hjson::Object>(v.data);
}

TEST(HjsonPositions, MembersAndValuesKnowWhereTheyStand) {
  // Columns count characters: "ž" and "→" are one column each though several bytes long.
  const auto doc =
      parse_ok("# head\r\n{\r\n  ž: 1\r\n\t\"→k\" :  {x: [true]}\r\n  'q': '''\r\n   x'''\r\n}");
  EXPECT_EQ(doc.position, (hjson::Position{2, 1}));
  const auto& members = object_of(doc);
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].key, "ž");
  EXPECT_EQ(members[0].position, (hjson::Position{3, 3}));
  EXPECT_EQ(members[0].value.position, (hjson::Position{3, 6}));
  EXPECT_EQ(members[1].key, "→k");
  EXPECT_EQ(members[1].position, (hjson::Position{4, 2}));
  EXPECT_EQ(members[1].value.position, (hjson::Position{4, 10}));
  const auto& inner = object_of(members[1].value);
  EXPECT_EQ(inner[0].position, (hjson::Position{4, 11}));
  EXPECT_EQ(std::get<hjson::Array>(inner[0].value.data)[0].position, (hjson::Position{4, 15}));
  EXPECT_EQ(members[2].position, (hjson::Position{5, 3}));
  EXPECT_EQ(members[2].value.position, (hjson::Position{5, 8}));
}

TEST(HjsonPositions, BracelessRootStartsAtItsFirstKey) {
  const auto doc = parse_ok("\n\n  // note\n  a: 1\nb: 2");
  EXPECT_EQ(doc.position, (hjson::Position{4, 3}));
  EXPECT_EQ(object_of(doc)[1].position, (hjson::Position{5, 1}));
}

TEST(HjsonObjects, RepeatedKeysStayForTheCallerToJudge) {
  const auto doc = parse_ok("a: 1\nb: 2\na: 3\nb: 4");
  ASSERT_EQ(object_of(doc).size(), 4u);
  const hjson::Member* dup = hjson::first_duplicate(object_of(doc));
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(dup->key, "a");
  EXPECT_EQ(dup->position, (hjson::Position{3, 1}));
  EXPECT_EQ(hjson::to_json(doc), json::parse(R"({"a":3,"b":4})"));
  EXPECT_EQ(hjson::first_duplicate(object_of(parse_ok("a: 1\nA: 2\n'a ': 3"))), nullptr);
}

TEST(HjsonDocuments, EmptyOrCommentOnlyIsAnEmptyObject) {
  for (std::string_view text : {"", " \n\t\r\n", "# only\n// comments\n/* here */"}) {
    SCOPED_TRACE(text);
    const auto doc = parse_ok(text, hjson::Root::object);
    EXPECT_TRUE(object_of(doc).empty());
  }
}

TEST(HjsonDocuments, LeadingByteOrderMarkIsSkipped) {
  const auto doc = parse_ok("\xEF\xBB\xBFkey: value");
  EXPECT_EQ(object_of(doc)[0].key, "key");
  EXPECT_EQ(object_of(doc)[0].position, (hjson::Position{1, 1}));
}

TEST(HjsonDocuments, ObjectRootRefusesOtherRoots) {
  EXPECT_EQ(hjson::to_json(parse_ok("just text")), json::value("just text"));
  const auto array = hjson::parse("[1]", hjson::Root::object);
  ASSERT_FALSE(array.has_value());
  EXPECT_EQ(array.error().to_string(),
            "expected an object at the root, found an array at line 1, column 1");
  const auto text = hjson::parse("just text", hjson::Root::object);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().to_string(),
            "whitespace in a key (put the key in quotes) at line 1, column 5");
}

TEST(HjsonValues, QuotelessTextIsALiteralOnlyWhenNothingElseFollows) {
  struct Case {
    std::string_view text;
    json::value want;
  } cases[] = {
      {"3", 3},
      {"3 times", "3 times"},
      {"-0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"18446744073709551615", UINT64_MAX},
      {"1e999", "1e999"},
      {"1.", "1."},
      {".5", ".5"},
      {"+1", "+1"},
      {"-", "-"},
      {"0x10", "0x10"},
      {"1_000", "1_000"},
      {"True", "True"},
      {"null # gone", nullptr},
      {"nullish # kept", "nullish # kept"},
      {"a, b, c", "a, b, c"},
      {"[1,2 , 3]", json::parse("[1,2,3]")},
      {"[true,false,null]", json::parse("[true,false,null]")},
      {R"(["\u00e9\uD83D\uDE00\/\u0041\u0000"])",
       json::array{"\u00e9\U0001F600/A" + std::string(1, '\0')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const json::value got = hjson::to_json(parse_ok(c.text));
    EXPECT_EQ(got, c.want) << json::serialize(got);
  }
}

TEST(HjsonValues, NumbersAreCorrectlyRounded) {
  struct Case {
    std::string_view text;
    double want;
  } cases[] = {
      {"0.1", 0.1},
      {"17.01e2", 1701.0},
      {"23456789012E66", 23456789012E66},
      {"18446744073709551616", 18446744073709551616.0},
      {"92233720368547758073829419051489548484843823585675828488686", 9.223372036854776e+58},
      {"4.9e-324", 4.9e-324},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto v = parse_ok(c.text);
    ASSERT_TRUE(std::holds_alternative<double>(v.data));
    EXPECT_EQ(std::get<double>(v.data), c.want);
    EXPECT_EQ(std::signbit(std::get<double>(v.data)), std::signbit(c.want));
  }
}

TEST(HjsonValues, MultilineIndentIsCountedInCharacters) {
  // The head stands at column 7 (six characters before it, ten bytes): six blanks are dropped.
  const auto doc = parse_ok("ключ: '''\n        x\n    y\n      '''");
  EXPECT_EQ(std::get<std::string>(object_of(doc)[0].value.data), "  x\ny");
}

TEST(HjsonLimits, NestingIsBounded) {
  const auto arrays = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  const auto objects = [](std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += "{a:";
    return text + "1" + std::string(n, '}');
  };
  EXPECT_TRUE(hjson::parse(arrays(hjson::MAX_DEPTH)).has_value());
  EXPECT_TRUE(hjson::parse(objects(hjson::MAX_DEPTH)).has_value());
  const auto deep = hjson::parse(arrays(hjson::MAX_DEPTH + 1));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message, "nesting deeper than 512 levels");
  EXPECT_EQ(deep.error().position, (hjson::Position{1, hjson::MAX_DEPTH + 1}));
  EXPECT_FALSE(hjson::parse(objects(100000)).has_value());
  EXPECT_FALSE(hjson::parse(std::string(100000, '[')).has_value());
}

// A root without braces that fails as an object is tried as one value, and most broken lines
// still read as one quoteless string; the cases below put such lines inside brackets.
TEST(HjsonErrors, SayWhatAndWhere) {
  struct Case {
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {"a: 1\nb c: 2", "whitespace in a key (put the key in quotes) at line 2, column 2"},
      {"a: 1\n}", "expected a key, found `}` at line 2, column 1"},
      {"{\n  a: 1\n", "object is never closed (missing `}`) at line 1, column 1"},
      {"[\n  1, 2\n", "array is never closed (missing `]`) at line 1, column 1"},
      {"{a: 1}}", "unexpected `}` after the end of the document at line 1, column 7"},
      {"a: 1\nb", "expected `:` after the key `b`, found the end of the input at line 2, column 2"},
      {"{\"a\" 1}", "expected `:` after the key `a`, found `1` at line 1, column 6"},
      {"{a: }", "expected a value, found `}` at line 1, column 5"},
      {"{a:", "expected a value, found the end of the input at line 1, column 4"},
      {": 1", "expected a key, found `:` (write \"\" for an empty key) at line 1, column 1"},
      {"{a{: 1}", "unexpected `{` in a key (put a key with {}[],: in quotes) at line 1, column 3"},
      {"'''k''': 1", "a multi-line string cannot be a key at line 1, column 1"},
      {"{a: 'x\n'}",
       "line break in a quoted string (write \\n or use a ''' multi-line string)"
       " at line 1, column 7"},
      {"{a: \"abc", "string is never closed at line 1, column 5"},
      {"{a: '''\n  abc", "multi-line string is never closed at line 1, column 5"},
      {"{a: 1 /* note", "comment is never closed at line 1, column 7"},
      {"{ž: \"\\q\"}", "invalid escape `\\q` at line 1, column 6"},
      {"[\"\\u12g4\"]",
       "invalid \\u escape (four hexadecimal digits expected) at line 1, column 3"},
      {"[\"\\ud83d\"]", "unpaired UTF-16 surrogate at line 1, column 3"},
      {"[\"\\ud83d\\u0041\"]", "unpaired UTF-16 surrogate at line 1, column 3"},
      {"[\"x\\ude00\\ud83d\"]", "unpaired UTF-16 surrogate at line 1, column 4"},
      {"a: 1\nb: \xC3\x28", "invalid UTF-8 byte 0xC3 is not allowed at line 2, column 4"},
      {"a: \xED\xA0\x80", "invalid UTF-8 byte 0xED is not allowed at line 1, column 4"},
      {"a: x\x01y", "control character U+0001 is not allowed at line 1, column 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = hjson::parse(c.text);
    if (got.has_value()) {
      ADD_FAILURE() << "accepted: " << json::serialize(hjson::to_json(*got));
      continue;
    }
    EXPECT_EQ(got.error().to_string(), c.want);
  }
}

TEST(HjsonText, PrintableEscapesControlCharacters) {
  EXPECT_EQ(hjson::printable("a\tb\nc\x01\x7F→"), "a\\tb\\nc\\u{1}\\u{7f}→");
}

}  // namespace
