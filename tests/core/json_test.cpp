/*
 * Tests the JSON layer: json_dump and format_double write, json_parse reads,
 * json_is_compact_object recognises text already in the writer's compact form, and there are
 * canonical and log renderings. The writer prints doubles in shortest round-trip form, keeps
 * integers apart from doubles, and keeps members in insertion order. It emits raw UTF-8 with only
 * control characters escaped. The reader accepts exactly one value, including the NaN and Infinity
 * words, rejects invalid UTF-8, and limits nesting to JSON_MAX_DEPTH. Refusals raise ValueError.
 */
#include "core/errors.h"
#include "core/json.h"
#include "core/json_compact.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace kestrune;

namespace {

struct DoubleCase {
    double value;
    const char* text;
};

// Expected texts are what the reference dialect prints for the same doubles.
const DoubleCase DOUBLE_CASES[] = {
    {1.0, "1.0"},
    {0.1, "0.1"},
    {1e-05, "1e-05"},
    {1e16, "1e+16"},
    {1.5e300, "1.5e+300"},
    {0.0001, "0.0001"},
    {0.00012, "0.00012"},
    {-2.5e-07, "-2.5e-07"},
    {123456789012345678.0, "1.2345678901234568e+17"},
    {12345678901234567.0, "1.2345678901234568e+16"},
    {1e15, "1000000000000000.0"},
    {9999999999999998.0, "9999999999999998.0"},
    {-0.0, "-0.0"},
    {5e-324, "5e-324"},
    {1.7976931348623157e308, "1.7976931348623157e+308"},
    {0.30000000000000004, "0.30000000000000004"},
    {1.0000000000000002, "1.0000000000000002"},
    {100.0, "100.0"},
    {1234.5, "1234.5"},
    {1e22, "1e+22"},
    {std::numeric_limits<double>::quiet_NaN(), "NaN"},
    {std::numeric_limits<double>::infinity(), "Infinity"},
    {-std::numeric_limits<double>::infinity(), "-Infinity"},
};

// Plain notation is used from 1e-4 up to just below 1e16, and exponent form outside that range, as
// 0.0001 against 1e-05 and 1e15 against 1e+16 show. Every finite text must parse back as a float,
// not an integer, to the identical double.
TEST(JsonWriter, DoublesInShortestRoundTripForm) {
    for (const auto& c : DOUBLE_CASES) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(format_double(c.value), c.text);
        EXPECT_EQ(json_dump(Json(c.value)), c.text);
        if (std::isfinite(c.value)) {
            // And it reads back to the very same double.
            const Json back = json_parse(c.text);
            ASSERT_TRUE(back.is_number_float());
            EXPECT_EQ(back.get<double>(), c.value);
        }
    }
}

// Compact has no spaces. Spaced adds ', ' and ': '. Indented uses two spaces per level and keeps
// empty containers as [] and {}.
TEST(JsonWriter, ThreeLayouts) {
    const Json v = json_parse(R"({"a":[1,{"b":[]},{}],"c":null,"d":true})");
    EXPECT_EQ(json_dump(v), R"({"a":[1,{"b":[]},{}],"c":null,"d":true})");
    EXPECT_EQ(json_dump(v, JsonLayout::spaced), R"({"a": [1, {"b": []}, {}], "c": null, "d": true})");
    EXPECT_EQ(json_dump(v, JsonLayout::indented),
              "{\n  \"a\": [\n    1,\n    {\n      \"b\": []\n    },\n    {}\n  ],\n"
              "  \"c\": null,\n  \"d\": true\n}");
}

TEST(JsonWriter, StringsRawUtf8WithOnlyControlEscapes) {
    Json v = Json::object();
    v["s"] = "\xC3\xA9\"\\\n\r\t\b\f\x01\x1f\x7f/\xE2\x82\xAC\xF0\x9F\x98\x80";
    // Only the quote, the backslash and bytes below 0x20 are escaped, using short forms where they
    // exist. DEL, '/' and non-ASCII stay raw.
    EXPECT_EQ(json_dump(v),
              "{\"s\":\"\xC3\xA9\\\"\\\\\\n\\r\\t\\b\\f\\u0001\\u001f\x7f/\xE2\x82\xAC\xF0\x9F\x98\x80\"}");
}

TEST(JsonWriter, InvalidUtf8InOwnTextBecomesReplacementCharacter) {
    // The output must stay valid UTF-8 whatever a caller put in a string.
    const std::string out = json_dump(Json(std::string("a\xFF" "b\xC3")));
    // Each invalid byte, including a truncated sequence at the end, becomes one replacement
    // character.
    EXPECT_EQ(out, "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"");
    EXPECT_NO_THROW(json_parse(out));
}

TEST(JsonWriter, MembersInInsertionOrderIntegersAsIntegers) {
    Json v = Json::object();
    v["version"] = 2;
    v["event"] = "OPEN";
    v["login"] = std::int64_t{123456789012};
    // Integers print in full up to the largest unsigned 64-bit value, and an integral double keeps
    // its '.0'.
    v["big"] = std::numeric_limits<std::uint64_t>::max();
    v["volume"] = 1.0;
    v["neg"] = -7;
    EXPECT_EQ(json_dump(v),
              R"({"version":2,"event":"OPEN","login":123456789012,"big":18446744073709551615,"volume":1.0,"neg":-7})");
}

TEST(JsonReader, KeepsIntegersApartFromDoubles) {
    // A number with a point or an exponent reads as a double even when integral, so 1e2 is written
    // back as 100.0. -0 without a point is an integer and prints as 0.
    const Json v = json_parse(R"({"i":1,"d":1.0,"e":1e2,"n":-0,"u":18446744073709551615,"m":-9223372036854775808})");
    EXPECT_TRUE(v["i"].is_number_integer());
    EXPECT_TRUE(v["d"].is_number_float());
    EXPECT_TRUE(v["e"].is_number_float());
    EXPECT_TRUE(v["n"].is_number_integer());
    EXPECT_EQ(v["u"].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(v["m"].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(json_dump(v), R"({"i":1,"d":1.0,"e":100.0,"n":0,"u":18446744073709551615,"m":-9223372036854775808})");
}

TEST(JsonReader, NonFiniteWordsAccepted) {
    // NaN and the infinities are read and written as bare words, outside standard JSON.
    const Json v = json_parse("[NaN, Infinity, -Infinity]");
    EXPECT_TRUE(std::isnan(v[0].get<double>()));
    EXPECT_EQ(v[1].get<double>(), std::numeric_limits<double>::infinity());
    EXPECT_EQ(v[2].get<double>(), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(json_dump(v), "[NaN,Infinity,-Infinity]");
}

TEST(JsonReader, RepeatedMemberKeepsFirstPositionTakesLastValue) {
    EXPECT_EQ(json_dump(json_parse(R"({"a":1,"b":2,"a":3})")), R"({"a":3,"b":2})");
    // The same rule in an object large enough to use the reader's index.
    std::string big = "{";
    // Forty members plus a repeated k3 still give 40 members, with k3 fourth.
    for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    big += "\"k3\":\"last\"}";
    const Json v = json_parse(big);
    EXPECT_EQ(v.size(), 40u);
    EXPECT_EQ(v["k3"], "last");
    EXPECT_EQ(v.begin().key(), "k0");
    EXPECT_EQ(std::next(v.begin(), 3).key(), "k3");
}

TEST(JsonReader, WhiteSpaceAroundOneValue) {
    // Surrounding white space is ignored, and escapes are decoded, including a surrogate pair into
    // one four-byte character.
    EXPECT_EQ(json_parse(" \t\r\n{\"a\":\"\\u00e9\"} \n").dump(), "{\"a\":\"\xC3\xA9\"}");
    EXPECT_EQ(json_parse("\"\\ud83d\\ude00\"").get<std::string>(), "\xF0\x9F\x98\x80");
}

TEST(JsonReader, RefusesWhatIsNotExactlyOneJsonValue) {
    // Rejected: trailing text or a NUL, a byte-order mark, invalid UTF-8 or lone surrogates,
    // single quotes, trailing commas, '+' or leading zeros, a bare '1.', unknown escapes, and NaN
    // or Infinity in other spellings.
    const std::string cases[] = {
        "",
        "   ",
        "{",
        "{} {}",
        "{}x",
        std::string("{}\0x", 4),
        std::string("{\"a\":\"b\0c\"}", 11),
        "\xEF\xBB\xBF{}",          // byte-order mark
        "{\"a\":\"\xC3\"}",        // truncated UTF-8
        "{\"a\":\"\xED\xA0\x80\"}",  // encoded surrogate
        "{\"a\":\"\xFF\"}",
        "{'a':1}",
        "[1,]",
        "{\"a\":1,}",
        "Inf",
        "-NaN",
        "nan",
        "+1",
        "01",
        "1.",
        "\"\\ud800\"",  // lone surrogate escape
        "\"\\x41\"",
        "{\"a\" 1}",
        // A number beyond the doubles takes the reader's second pass: the others are still
        // held to the grammar there.
        "[1E400,12-3]",
        "[1E400,01]",
        "[1E400,1.]",
        "[1E400,1e5e5]",
        "[1E400,1.5-]",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(testing::PrintToString(text));
        EXPECT_THROW(json_parse(text), ValueError);
    }
}

TEST(JsonReader, NestingIsBounded) {
    // Exactly JSON_MAX_DEPTH nested arrays parse. A million opening brackets must be refused with
    // a ValueError whose message mentions nesting.
    const std::string ok = std::string(JSON_MAX_DEPTH, '[') + std::string(JSON_MAX_DEPTH, ']');
    EXPECT_NO_THROW(json_parse(ok));
    const std::string deep(1'000'000, '[');
    try {
        json_parse(deep);
        FAIL() << "a million open brackets were accepted";
    } catch (const ValueError& e) {
        EXPECT_NE(std::string(e.what()).find("nesting"), std::string::npos) << e.what();
    }
}

// The relay's shortcut: a text recognised as the writer's compact form must be exactly what
// writing it again gives, and every text the writer gives must be recognised.
TEST(JsonCompactForm, RecognisedExactlyWhenWritingAgainGivesTheSameText) {
    struct Case {
        const char* text;
        bool compact;
    };
    // White space, number or string spellings the writer would not produce, invalid UTF-8, and
    // repeated members all disqualify a text, even where json_parse would accept it.
    const Case cases[] = {
        {R"({"event":"OPEN","payload":{"volume":0.1,"ticket":12345678901,"sl":0.0,"tp":1.08765}})",
         true},
        {R"({})", true},
        {R"({"a":[],"b":{},"c":[1,-2,"x",null,true,false],"d":NaN,"e":Infinity,"f":-Infinity})",
         true},
        {R"({"big":123456789012345678901234567890,"neg":-123456789012345678901234567890})", true},
        {R"({"u":18446744073709551615,"i":-9223372036854775808,"z":0,"m":-0.0})", true},
        {R"({"t":"tab\there \"q\" back\\ nl\n cr\r bs\b ff\f bell\u0007 esc\u001b"})", true},
        {"{\"t\":\"caf\xC3\xA9 \xF0\x9F\x98\x80 del\x7F\"}", true},
        {R"({"d":1e-05,"e":1e+16,"f":1.5e+300,"g":1000000000000000.0})", true},
        // White space, anywhere.
        {R"({ "a":1})", false},
        {R"({"a": 1})", false},
        {"{\"a\":1}\n", false},
        // Numbers the writer writes otherwise.
        {R"({"a":1e5})", false},
        {R"({"a":1.50})", false},
        {R"({"a":1E+16})", false},
        {R"({"a":1e16})", false},
        {R"({"a":-0})", false},
        {R"({"a":1E400})", false},
        {R"({"a":0.1e1})", false},
        {R"({"a":01})", false},
        {R"({"a":1.})", false},
        {R"({"a":-})", false},
        {R"({"a":-NaN})", false},
        // Texts the writer writes otherwise.
        {R"({"a":"\/"})", false},
        {R"({"a":"\u0041"})", false},
        {R"({"a":"\u000a"})", false},
        {R"({"a":"\u001B"})", false},
        {R"({"a":"\u00e9"})", false},
        {"{\"a\":\"\xC3\"}", false},
        {"{\"a\":\"\xED\xA0\x80\"}", false},
        {"{\"a\":\"\xC0\xAF\"}", false},
        {"{\"a\":\"tab\there\"}", false},
        // A repeated member, at the top or deeper.
        {R"({"a":1,"a":2})", false},
        {R"({"p":{"x":1,"y":2,"x":3}})", false},
        // Not one object.
        {R"([1,2])", false},
        {R"("text")", false},
        {R"({"a":1}{})", false},
        {R"({"a":1)", false},
        {"", false},
        {"\xEF\xBB\xBF{}", false},
        {R"({"a":tru})", false},
        {R"({"a":1,})", false},
        {R"({,})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(json_is_compact_object(c.text), c.compact);
        if (c.compact) {
            // For every compact case, parsing and then dumping reproduces the text byte for byte.
            EXPECT_EQ(json_dump(json_parse(c.text)), c.text);
        }
    }

    // Large objects are checked for repeats as well as small ones.
    Json wide = Json::object();
    for (int i = 0; i < 300; ++i) wide["m" + std::to_string(i)] = i;
    std::string text = json_dump(wide);
    EXPECT_TRUE(json_is_compact_object(text));
    // Inserting a second m17 before the closing brace makes the text no longer compact. json_parse
    // still accepts it and keeps 300 members.
    text.insert(text.size() - 1, R"(,"m17":0)");
    EXPECT_FALSE(json_is_compact_object(text));
    EXPECT_EQ(json_parse(text).size(), 300u);

    // As deep as the reader goes, and no deeper.
    const std::string deepest = "{\"a\":" + std::string(JSON_MAX_DEPTH - 1, '[') +
                                std::string(JSON_MAX_DEPTH - 1, ']') + "}";
    // The outer object counts as one level, so JSON_MAX_DEPTH - 1 arrays inside it is the deepest
    // accepted.
    EXPECT_TRUE(json_is_compact_object(deepest));
    const std::string too_deep =
        "{\"a\":" + std::string(JSON_MAX_DEPTH, '[') + std::string(JSON_MAX_DEPTH, ']') + "}";
    EXPECT_FALSE(json_is_compact_object(too_deep));
}

TEST(JsonCompactForm, GivesTheTopLevelMembersAsWritten) {
    std::vector<JsonMemberText> members;
    // The optional out-parameter receives each top-level member's name and its value text exactly
    // as written, including nested objects and escapes.
    ASSERT_TRUE(json_is_compact_object(R"({"event":"OPEN","p":{"event":1},"n":-1.5,"s":"a\"b"})",
                                       &members));
    ASSERT_EQ(members.size(), 4u);
    EXPECT_EQ(members[0].name, "event");
    EXPECT_EQ(members[0].value, R"("OPEN")");
    EXPECT_EQ(members[1].name, "p");
    EXPECT_EQ(members[1].value, R"({"event":1})");
    EXPECT_EQ(members[2].value, "-1.5");
    EXPECT_EQ(members[3].value, R"("a\"b")");
    EXPECT_FALSE(json_is_compact_object(R"({"event":"OPEN", "x":1})", &members));
    // On a rejected text the member list is left empty, not partly filled.
    EXPECT_TRUE(members.empty());
}

TEST(JsonCanonical, SortedAsciiEscapedCompact) {
    const Json v = json_parse(
        "{\"b\":1,\"a\":\"\xC3\xA9\",\"z\":{\"y\":1,\"x\":[2,1]},\"e\":\"\xF0\x9F\x98\x80\"}");
    EXPECT_EQ(json_dump_canonical(v),
              R"({"a":"\u00e9","b":1,"e":"\ud83d\ude00","z":{"x":[2,1],"y":1}})");
}

TEST(LogText, ValuesAsTheyAppearInLogLines) {
    EXPECT_EQ(log_text(Json(nullptr)), "null");
    // Booleans print as True and False, and strings print without quotes. Null and numbers look as
    // they do in the compact writer.
    EXPECT_EQ(log_text(Json(true)), "True");
    EXPECT_EQ(log_text(false), "False");
    EXPECT_EQ(log_text(Json(0.1)), "0.1");
    EXPECT_EQ(log_text(1.0), "1.0");
    EXPECT_EQ(log_text(Json(42)), "42");
    EXPECT_EQ(log_text(Json("EURUSD")), "EURUSD");
}

}  // namespace
