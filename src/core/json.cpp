/*
 * Converts between Json values and JSON text in three parts. Writer walks a value recursively and
 * appends its text: strings are escaped raw or as pure ASCII, doubles take a fixed shortest-digits
 * form, and digit strings stored as tagged binary come out as bare integers. Parsing feeds
 * rapidjson's events into Builder, which receives every number as its source text and lets a later
 * duplicate name replace the earlier value. When rapidjson refuses a number as too big, the text
 * is read again with numbers blanked out and their original texts handed to Builder in order.
 * CompactForm checks, without building a tree, whether a text is exactly what the compact writer
 * would produce for an object.
 */
#include "core/json.h"
#include "core/json_compact.h"

#include "core/errors.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <vector>

namespace kestrune {

namespace {

// Lower-case hex digits, shared by append_u_escape and CompactForm::escape; the checker accepts
// only these, so both must use the same table.
constexpr char HEX[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
    char buf[6] = {'\\', 'u', HEX[(unit >> 12) & 0xF], HEX[(unit >> 8) & 0xF],
                   HEX[(unit >> 4) & 0xF], HEX[unit & 0xF]};
    out.append(buf, 6);
}

void append_control_escape(std::string& out, unsigned char c) {
    switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        default: append_u_escape(out, c); break;
    }
}

// Length of the valid UTF-8 sequence starting at s[i] (1..4), or 0 when it is not valid.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::uint32_t* cp) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    const std::size_t left = s.size() - i;
    // The bound check makes a sequence cut off by the end of the text return 0 instead of reading
    // past it.
    auto cont = [&](std::size_t k) {
        return k < left && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    };
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]) & 0x3Fu; };
    if (b0 < 0x80) {
        *cp = b0;
        return 1;
    }
    // Lead bytes 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms.
    if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
        *cp = ((b0 & 0x1Fu) << 6) | at(1);
        return 2;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
        const std::uint32_t c = ((b0 & 0x0Fu) << 12) | (at(1) << 6) | at(2);
        // Refuses overlong three-byte forms and UTF-16 surrogate code points, e.g. ED A0 80
        // decodes to 0xD800 and returns 0.
        if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) return 0;
        *cp = c;
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
        const std::uint32_t c = ((b0 & 0x07u) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
        // An F4 lead can still exceed the Unicode range (F4 90 80 80 gives 0x110000), and an F0
        // lead can be overlong, so both are checked after decoding.
        if (c < 0x10000 || c > 0x10FFFF) return 0;
        *cp = c;
        return 4;
    }
    return 0;
}

// Raw UTF-8 out; invalid byte sequences (which only a caller's own text can hold: the reader
// refuses them) become U+FFFD so that the output is always valid UTF-8.
void append_string_raw(std::string& out, std::string_view s) {
    out.push_back('"');
    std::size_t run = 0;  // start of the bytes not yet copied
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        // Printable ASCII only lengthens the pending run, and runs are copied in bulk when an
        // escape or replacement interrupts them.
        if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            std::uint32_t cp = 0;
            const std::size_t n = utf8_sequence(s, i, &cp);
            if (n != 0) {
                i += n;
                continue;
            }
            // Only the single bad byte is replaced and scanning resumes at the next one, e.g.
            // "a\xFFb" becomes a, U+FFFD, b.
            out.append(s.data() + run, i - run);
            out.append("\xEF\xBF\xBD");
            run = ++i;
            continue;
        }
        out.append(s.data() + run, i - run);
        append_control_escape(out, c);
        run = ++i;
    }
    // Flushes whatever run is still pending after the last special byte.
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
}

void append_string_ascii(std::string& out, std::string_view s) {
    out.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
                out.push_back(static_cast<char>(c));
            } else {
                append_control_escape(out, c);
            }
            ++i;
            continue;
        }
        std::uint32_t cp = 0;
        std::size_t n = utf8_sequence(s, i, &cp);
        // An invalid byte stands for U+FFFD and only that one byte is consumed.
        if (n == 0) {
            cp = 0xFFFD;
            n = 1;
        }
        if (cp >= 0x10000) {
            const std::uint32_t v = cp - 0x10000;
            append_u_escape(out, 0xD800 + (v >> 10));
            append_u_escape(out, 0xDC00 + (v & 0x3FF));
        } else {
            append_u_escape(out, cp);
        }
        i += n;
    }
    out.push_back('"');
}

template <typename Int>
void append_integer(std::string& out, Int v) {
    // 24 bytes hold any 64-bit value with its sign (at most 20 characters), so the ignored error
    // code cannot be a short buffer.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    out.append(buf, end);
}

// Every finite result holds a '.' or an 'e', so a written double reads back as a double. NaN and
// the infinities use the words json_parse accepts.
void append_double(std::string& out, double d) {
    if (std::isnan(d)) {
        out.append("NaN");
        return;
    }
    if (std::isinf(d)) {
        out.append(d < 0 ? "-Infinity" : "Infinity");
        return;
    }
    // Shortest round-trip digits in scientific form: "-d.ddde+XX".
    char sci[40];
    // For example 1234.5 gives "1.2345e+03", and zero gives "0e+00".
    auto [end, ec] = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
    (void)ec;
    const char* p = sci;
    if (*p == '-') {
        out.push_back('-');
        ++p;
    }
    // Collects the significant digits without the point, e.g. "12345" with nd = 5 and exp = 3 for
    // 1234.5.
    const char* e = std::find(p, static_cast<const char*>(end), 'e');
    char digits[24];
    std::size_t nd = 0;
    for (const char* q = p; q < e; ++q) {
        if (*q != '.') digits[nd++] = *q;
    }
    int exp = 0;
    std::from_chars(e + 1 + (e[1] == '+' ? 1 : 0), end, exp);

    // Exponents outside -4..15 stay scientific with at least two exponent digits, e.g. 1e20 gives
    // "1e+20" and 1.5e-7 gives "1.5e-07".
    if (exp < -4 || exp >= 16) {
        out.push_back(digits[0]);
        if (nd > 1) {
            out.push_back('.');
            out.append(digits + 1, nd - 1);
        }
        out.push_back('e');
        out.push_back(exp < 0 ? '-' : '+');
        const int a = exp < 0 ? -exp : exp;
        if (a < 10) out.push_back('0');
        append_integer(out, a);
        return;
    }
    // Small magnitudes get leading zeros, e.g. 0.00125: digits "125", exp -3, giving "0." plus two
    // zeros plus "125".
    if (exp < 0) {
        out.append("0.");
        out.append(static_cast<std::size_t>(-exp - 1), '0');
        out.append(digits, nd);
        return;
    }
    // For 1234.5 the first four digits form the integer part, giving "1234.5". For 100.0 the
    // digits are "1" and exp is 2, giving "1" + "00" + ".0". Zero gives "0.0".
    const auto int_digits = static_cast<std::size_t>(exp) + 1;
    if (nd <= int_digits) {
        out.append(digits, nd);
        out.append(int_digits - nd, '0');
        out.append(".0");
    } else {
        out.append(digits, int_digits);
        out.push_back('.');
        out.append(digits + int_digits, nd - int_digits);
    }
}

// One set of choices for a Writer; options_for and json_dump_canonical are the places that fill
// it.
struct WriterOptions {
    // Separator between elements or members, and between a member's name and its value.
    const char* item_sep;
    const char* key_sep;
    int indent;  // < 0: one line
    // When set, every non-ASCII character is escaped; otherwise UTF-8 is written raw.
    bool ascii;
    // When set, members are written in byte order of their names instead of stored order.
    bool sort_keys;
};

// Holds a reference to the output and only appends to it, so the string must outlive the Writer
// and existing content is kept.
class Writer {
public:
    Writer(std::string& out, WriterOptions opt) : out_(out), opt_(opt) {}

    // depth only drives indentation; the recursion goes as deep as the value nests.
    void write(const Json& v, int depth) {
        switch (v.type()) {
            case Json::value_t::null: out_.append("null"); break;
            case Json::value_t::boolean: out_.append(v.get<bool>() ? "true" : "false"); break;
            case Json::value_t::number_integer:
                append_integer(out_, v.get<std::int64_t>());
                break;
            case Json::value_t::number_unsigned:
                append_integer(out_, v.get<std::uint64_t>());
                break;
            case Json::value_t::number_float: append_double(out_, v.get<double>()); break;
            case Json::value_t::string: string(v.get_ref<const std::string&>()); break;
            case Json::value_t::array: array(v, depth); break;
            case Json::value_t::object: object(v, depth); break;
            // Binary values carrying the big-integer tag are written as their bare digits; any
            // other binary is written as null.
            case Json::value_t::binary:
                if (json_is_big_integer(v)) {
                    out_.append(json_big_integer_text(v));
                } else {
                    out_.append("null");
                }
                break;
            case Json::value_t::discarded: out_.append("null"); break;
        }
    }

private:
    void string(std::string_view s) {
        if (opt_.ascii) {
            append_string_ascii(out_, s);
        } else {
            append_string_raw(out_, s);
        }
    }

    // With indent below zero nothing is added; otherwise a newline and depth × indent spaces, e.g.
    // six spaces at depth 3 with indent 2.
    void newline(int depth) {
        if (opt_.indent < 0) return;
        out_.push_back('\n');
        out_.append(static_cast<std::size_t>(depth * opt_.indent), ' ');
    }

    // Empty arrays stay "[]" even when indented. The separator goes before the newline, so commas
    // end lines: "[\n  1,\n  2\n]".
    void array(const Json& v, int depth) {
        if (v.empty()) {
            out_.append("[]");
            return;
        }
        out_.push_back('[');
        bool first = true;
        for (const auto& item : v) {
            if (!first) out_.append(opt_.item_sep);
            first = false;
            newline(depth + 1);
            write(item, depth + 1);
        }
        newline(depth);
        out_.push_back(']');
    }

    void member(const std::string& key, const Json& value, bool first, int depth) {
        if (!first) out_.append(opt_.item_sep);
        newline(depth + 1);
        string(key);
        out_.append(opt_.key_sep);
        write(value, depth + 1);
    }

    // Sorting orders pointers to the members, so the value itself is never reordered; without
    // sorting, members come in their stored order.
    void object(const Json& v, int depth) {
        if (v.empty()) {
            out_.append("{}");
            return;
        }
        out_.push_back('{');
        if (opt_.sort_keys) {
            std::vector<const Json::object_t::value_type*> members;
            members.reserve(v.size());
            for (const auto& m : v.get_ref<const Json::object_t&>()) members.push_back(&m);
            // Byte order of UTF-8 is code point order.
            std::sort(members.begin(), members.end(),
                      [](auto* a, auto* b) { return a->first < b->first; });
            bool first = true;
            for (const auto* m : members) {
                member(m->first, m->second, first, depth);
                first = false;
            }
        } else {
            bool first = true;
            for (const auto& m : v.get_ref<const Json::object_t&>()) {
                member(m.first, m.second, first, depth);
                first = false;
            }
        }
        newline(depth);
        out_.push_back('}');
    }

    std::string& out_;
    WriterOptions opt_;
};

// Spaced puts ", " and ": " on one line, indented uses two spaces with commas at line ends, and
// compact uses no blanks. None escapes to ASCII or sorts keys.
WriterOptions options_for(JsonLayout layout) {
    switch (layout) {
        case JsonLayout::spaced: return {", ", ": ", -1, false, false};
        case JsonLayout::indented: return {",", ": ", 2, false, false};
        // Compact breaks out to the default return, which also serves any value outside the listed
        // layouts.
        case JsonLayout::compact: break;
    }
    return {",", ":", -1, false, false};
}

// Whether `t` is a number as JSON writes one: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool json_number_text(std::string_view t) {
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t from = i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
        return i > from;
    };
    if (i < t.size() && t[i] == '-') ++i;
    // A leading zero ends the integer part, so "01" fails at the final length check.
    if (i < t.size() && t[i] == '0') {
        ++i;
    } else if (i >= t.size() || t[i] < '1' || t[i] > '9' || !digits()) {
        return false;
    }
    if (i < t.size() && t[i] == '.') {
        ++i;
        // A point needs digits after it, so "1." and "1.e5" are refused.
        if (!digits()) return false;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        if (!digits()) return false;
    }
    return i == t.size();
}

// Builds an ordered_json from the reader's events. Numbers arrive as their source text so
// that integers stay integers and only the exact words NaN, Infinity and -Infinity pass.
class Builder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Builder> {
public:
    bool Null() { return add(Json(nullptr)); }
    bool Bool(bool b) { return add(Json(b)); }
    // The slow path's number texts (see json_parse), in document order; empty otherwise.
    explicit Builder(std::vector<std::string_view> numbers = {}) : numbers_(std::move(numbers)) {}

    // Called for every number because parsing sets kParseNumbersAsStringsFlag; t is the reader's
    // own text unless numbers_ holds the original texts.
    bool RawNumber(const char* str, rapidjson::SizeType length, bool) {
        std::string_view t(str, length);
        if (!numbers_.empty()) {
            // The reader reported more numbers than the scan collected, so the texts no longer
            // line up and the parse fails.
            if (next_number_ >= numbers_.size()) {
                error_ = "invalid number";
                return false;
            }
            t = numbers_[next_number_++];
            // The reader saw "0" in its place: the grammar of the text itself is checked here.
            if (t != "NaN" && t != "Infinity" && t != "-Infinity" && !json_number_text(t)) {
                error_ = "invalid number: " + std::string(t);
                return false;
            }
        }
        if (t == "NaN") return add(Json(std::numeric_limits<double>::quiet_NaN()));
        if (t == "Infinity") return add(Json(std::numeric_limits<double>::infinity()));
        if (t == "-Infinity") return add(Json(-std::numeric_limits<double>::infinity()));
        // Integers try int64 first, then uint64: "18446744073709551615" fits only uint64, and
        // "-9223372036854775809" fits neither and becomes a big integer.
        if (t.find_first_of(".eE") == std::string_view::npos &&
            t.find_first_of("NI") == std::string_view::npos) {
            std::int64_t i = 0;
            auto r = std::from_chars(t.data(), t.data() + t.size(), i);
            if (r.ec == std::errc() && r.ptr == t.data() + t.size()) return add(Json(i));
            std::uint64_t u = 0;
            r = std::from_chars(t.data(), t.data() + t.size(), u);
            if (r.ec == std::errc() && r.ptr == t.data() + t.size()) return add(Json(u));
            // Beyond 64 bits: kept as its digits.
            return add(json_big_integer(t));
        } else if (t.find_first_of("NI") != std::string_view::npos) {
            error_ = "invalid number: " + std::string(t);
            return false;
        }
        double d = 0;
        auto r = std::from_chars(t.data(), t.data() + t.size(), d);
        // The double must use the whole text, or the number is refused.
        if (r.ptr != t.data() + t.size()) {
            error_ = "invalid number: " + std::string(t);
            return false;
        }
        // Out of range: from_chars leaves d alone; the value is infinite (or zero).
        if (r.ec == std::errc::result_out_of_range) {
            // For example "1e400" has exponent 400 and becomes infinity, "-1e400" becomes minus
            // infinity, and "1e-400" becomes zero.
            d = decimal_exponent(t) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
            if (t.front() == '-') d = -d;
        }
        return add(Json(d));
    }
    bool String(const char* str, rapidjson::SizeType length, bool) {
        return add(Json(std::string(str, length)));
    }
    bool StartObject() { return open(Json::object()); }
    bool Key(const char* str, rapidjson::SizeType length, bool) {
        // The name waits in the open level until add consumes it for the next value.
        stack_.back().key.assign(str, length);
        return true;
    }
    bool EndObject(rapidjson::SizeType) { return close(); }
    bool StartArray() { return open(Json::array()); }
    bool EndArray(rapidjson::SizeType) { return close(); }

    // Moves the result out, so it is meant to be called once, after a successful parse.
    Json take() { return std::move(root_); }
    const std::string& error() const { return error_; }

private:
    // An open container: value is being filled, key is the name for the next member, and index
    // maps names to positions once an object has INDEX_FROM members.
    struct Level {
        Json value;
        std::string key;
        std::unordered_map<std::string, std::size_t> index;  // for large objects only
    };
    static constexpr std::size_t INDEX_FROM = 16;

    bool open(Json container) {
        // Checking on open keeps the stack at most JSON_MAX_DEPTH levels deep; the iterative flag
        // keeps rapidjson itself from recursing.
        if (stack_.size() >= JSON_MAX_DEPTH) {
            error_ = "nesting deeper than " + std::to_string(JSON_MAX_DEPTH) + " levels";
            return false;
        }
        stack_.push_back(Level{std::move(container), {}, {}});
        return true;
    }
    // The finished container goes into its parent, or becomes the root when it was the outermost.
    bool close() {
        Json done = std::move(stack_.back().value);
        stack_.pop_back();
        return add(std::move(done));
    }

    // A repeated name replaces the earlier value at its first position, e.g. {"a":1,"b":2,"a":3}
    // gives {"a":3,"b":2}.
    bool add(Json&& v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return true;
        }
        Level& top = stack_.back();
        if (top.value.is_array()) {
            top.value.get_ref<Json::array_t&>().push_back(std::move(v));
            return true;
        }
        // Works on the object's underlying sequence of pairs, so lookup and append bypass the
        // object's own search.
        auto& members = static_cast<Json::object_t::Container&>(top.value.get_ref<Json::object_t&>());
        // Small objects are searched linearly; below 16 members this avoids building a map.
        if (members.size() < INDEX_FROM) {
            for (auto& m : members) {
                if (m.first == top.key) {
                    m.second = std::move(v);
                    return true;
                }
            }
        } else {
            // The index is built once from the members already present, then kept in step by
            // recording each new name's position below.
            if (top.index.empty()) {
                for (std::size_t i = 0; i < members.size(); ++i) top.index.emplace(members[i].first, i);
            }
            auto found = top.index.find(top.key);
            if (found != top.index.end()) {
                members[found->second].second = std::move(v);
                return true;
            }
            // Positions stay valid because members are only appended, never removed or moved.
            top.index.emplace(top.key, members.size());
        }
        // The key is moved out; the next Key call assigns it afresh.
        members.emplace_back(std::move(top.key), std::move(v));
        return true;
    }

    // The power of ten of the first significant digit of a number text ("123e5": 7, "0.01": -2),
    // saturated far beyond the doubles' range; only its sign matters to the caller.
    static long long decimal_exponent(std::string_view t) {
        std::size_t i = t.front() == '-' ? 1 : 0;
        long long int_digits = 0;    // significant digits before the point
        long long frac_zeros = 0;    // zeros after the point before the first significant digit
        bool significant = false;
        for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
            if (t[i] != '0') significant = true;
            if (significant) ++int_digits;
        }
        if (i < t.size() && t[i] == '.') {
            for (++i; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
                if (!significant && t[i] == '0') ++frac_zeros;
                if (t[i] != '0') significant = true;
            }
        }
        // A text of zeros only can never overflow, so its exponent is reported as 0.
        if (!significant) return 0;
        long long exp = 0;
        if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
            ++i;
            bool neg = false;
            if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
            for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
                // Accumulation stops near 1e9, so an exponent with thousands of digits cannot
                // overflow.
                if (exp < 1'000'000'000) exp = exp * 10 + (t[i] - '0');
            }
            if (neg) exp = -exp;
        }
        const long long lead = int_digits > 0 ? int_digits - 1 : -(frac_zeros + 1);
        return lead + exp;
    }

    // Views into the original text, which must outlive the parse; next_number_ is the cursor into
    // them.
    std::vector<std::string_view> numbers_;
    std::size_t next_number_ = 0;
    std::vector<Level> stack_;
    Json root_;
    std::string error_;
};

// The slow path of json_parse, for a text whose numbers the reader refuses as too big: a copy
// in which every number outside a text is "0" padded with blanks (the same length, so offsets
// hold), and the original numbers in document order (NaN and Infinity words included, since
// the reader reports those as numbers too).
std::string neutralise_numbers(std::string_view text, std::vector<std::string_view>& numbers) {
    std::string copy(text);
    std::size_t i = 0;
    const auto is_num_char = [](char c) {
        return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
    };
    const auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            // Skips a string's contents, stepping over each escaped character so an escaped quote
            // does not end the string.
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] == '\\') ++i;
            }
            ++i;
            continue;
        }
        // The words are recorded but left in the copy, because the reader accepts them under
        // kParseNanAndInfFlag and reports them as numbers.
        if (c == 'N' || c == 'I' || (c == '-' && i + 1 < text.size() && text[i + 1] == 'I')) {
            const std::size_t start = i;
            if (c == '-') ++i;
            while (i < text.size() && is_letter(text[i])) ++i;
            numbers.push_back(text.substr(start, i - start));
            continue;
        }
        // A number becomes "0" followed by blanks, e.g. "1e400," becomes "0    ," and the original
        // "1e400" is recorded.
        if (c == '-' || (c >= '0' && c <= '9')) {
            const std::size_t start = i;
            while (i < text.size() && is_num_char(text[i])) ++i;
            numbers.push_back(text.substr(start, i - start));
            copy[start] = '0';
            for (std::size_t k = start + 1; k < i; ++k) copy[k] = ' ';
            continue;
        }
        if (is_letter(c)) {
            while (i < text.size() && is_letter(text[i])) ++i;
            continue;
        }
        ++i;
    }
    return copy;
}

}  // namespace

// Appends to out rather than replacing its contents.
void json_dump_to(std::string& out, const Json& value, JsonLayout layout) {
    Writer(out, options_for(layout)).write(value, 0);
}

std::string json_dump(const Json& value, JsonLayout layout) {
    std::string out;
    json_dump_to(out, value, layout);
    return out;
}

// One line, no blanks, ASCII escapes and sorted names, so values that differ only in member order
// give the same bytes.
std::string json_dump_canonical(const Json& value) {
    std::string out;
    Writer(out, WriterOptions{",", ":", -1, true, true}).write(value, 0);
    return out;
}

namespace {

// Whether every byte of `text` is below 0x80 (eight bytes at a time).
bool all_ascii(std::string_view text) {
    const char* p = text.data();
    std::size_t n = text.size();
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        // memcpy reads eight bytes at any alignment; any high bit in the word means a non-ASCII
        // byte.
        if ((word & 0x8080808080808080ULL) != 0) return false;
    }
    for (; n > 0; ++p, --n) {
        if (static_cast<unsigned char>(*p) >= 0x80) return false;
    }
    return true;
}

template <unsigned FLAGS>
Json parse_with(std::string_view text) {
    rapidjson::Reader reader;
    rapidjson::MemoryStream in(text.data(), text.size());
    // This builder has no number list, so RawNumber works from the reader's own texts.
    Builder builder;
    rapidjson::ParseResult ok = reader.Parse<FLAGS>(in, builder);
    if (!ok && ok.Code() == rapidjson::kParseErrorNumberTooBig) {
        // The reader refuses numbers beyond the doubles (1E400, 400-digit integers), which the
        // dialect reads as Infinity or keeps as big integers: read again with every number
        // neutralised, taking each number's own text from the original.
        std::vector<std::string_view> numbers;
        const std::string copy = neutralise_numbers(text, numbers);
        if (numbers.empty()) numbers.emplace_back("0");  // keeps the slow path on
        rapidjson::Reader again;
        rapidjson::MemoryStream in2(copy.data(), copy.size());
        Builder slow(std::move(numbers));
        ok = again.Parse<FLAGS>(in2, slow);
        if (!ok) {
            // The builder's own reason, such as a bad number or too deep nesting, is preferred
            // over rapidjson's generic message.
            std::string why = slow.error().empty() ? rapidjson::GetParseError_En(ok.Code()) : slow.error();
            throw ValueError("invalid JSON: " + why + " at offset " + std::to_string(ok.Offset()));
        }
        // The copy has the same length as the text, so this offset and the one in the error also
        // hold for the original.
        if (in2.Tell() != copy.size()) {
            throw ValueError("invalid JSON: extra data at offset " + std::to_string(in2.Tell()));
        }
        return slow.take();
    }
    if (!ok) {
        std::string why = builder.error().empty() ? rapidjson::GetParseError_En(ok.Code()) : builder.error();
        throw ValueError("invalid JSON: " + why + " at offset " + std::to_string(ok.Offset()));
    }
    // The reader takes a NUL byte for the end of the text: anything after the value counts.
    if (in.Tell() != text.size()) {
        throw ValueError("invalid JSON: extra data at offset " + std::to_string(in.Tell()));
    }
    return builder.take();
}

}  // namespace

Json json_parse(std::string_view text) {
    // A leading byte-order mark is refused instead of skipped.
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
        throw ValueError("invalid JSON: byte-order mark at offset 0");
    }
    // Iterative parsing avoids recursion, NaN and Infinity words are accepted, and numbers arrive
    // as text for Builder::RawNumber.
    constexpr unsigned FLAGS = rapidjson::kParseIterativeFlag | rapidjson::kParseNanAndInfFlag |
                               rapidjson::kParseNumbersAsStringsFlag;
    // Text of ASCII bytes only (nearly every message) is valid UTF-8 as it stands: checking it
    // byte by byte again inside every string costs a third of the read.
    if (all_ascii(text)) return parse_with<FLAGS>(text);
    return parse_with<FLAGS | rapidjson::kParseValidateEncodingFlag>(text);
}

namespace {

// Recognises the writer's compact form (see json_is_compact_object); any doubt answers "no",
// which only costs the caller a full read.
class CompactForm {
  public:
    explicit CompactForm(std::string_view text) : t_(text) {}

    // The whole text must be one object with nothing after it; no blanks are skipped anywhere,
    // matching the compact layout.
    bool object_text(std::vector<JsonMemberText>* members) {
        if (!object(1, members)) return false;
        return i_ == t_.size();
    }

  private:
    bool at(char c) const { return i_ < t_.size() && t_[i_] == c; }
    bool eat(char c) {
        if (!at(c)) return false;
        ++i_;
        return true;
    }

    // Any character not listed goes to number(), which refuses whatever is not a number.
    bool value(std::size_t depth) {
        if (i_ >= t_.size()) return false;
        switch (t_[i_]) {
            case '{':
                return object(depth + 1, nullptr);
            case '[':
                return array(depth + 1);
            case '"':
                return string();
            case 't':
                return word("true");
            case 'f':
                return word("false");
            case 'n':
                return word("null");
            case 'N':
                return word("NaN");
            case 'I':
                return word("Infinity");
            default:
                return number();
        }
    }

    bool word(std::string_view w) {
        if (t_.substr(i_, w.size()) != w) return false;
        i_ += w.size();
        return true;
    }

    // Members are collected only for the outermost object; nested objects pass nullptr. Depth is
    // bounded like the parser's.
    bool object(std::size_t depth, std::vector<JsonMemberText>* members) {
        if (depth > JSON_MAX_DEPTH || !eat('{')) return false;
        if (eat('}')) return true;
        const std::size_t first = names_.size();
        for (;;) {
            const std::size_t name_at = i_;
            if (!string()) return false;
            // The name is the text between the quotes, escapes kept as written.
            const std::string_view name = t_.substr(name_at + 1, i_ - name_at - 2);
            names_.push_back(name);
            if (!eat(':')) return false;
            const std::size_t value_at = i_;
            if (!value(depth)) return false;
            // The value slice is its exact text, nested containers included.
            if (members) members->push_back({name, t_.substr(value_at, i_ - value_at)});
            if (eat('}')) break;
            if (!eat(',')) return false;
        }
        // A repeated name is written once by the writer. Written names compare as their
        // meaning does: the writer has one spelling for each text.
        const bool repeated = has_repeats(first);
        // Dropping this object's names lets the next sibling object start its own list.
        names_.resize(first);
        return !repeated;
    }

    // Up to 16 names are compared pairwise; larger objects compare a sorted copy for neighbours
    // that are equal.
    bool has_repeats(std::size_t first) {
        const auto begin = names_.begin() + static_cast<std::ptrdiff_t>(first);
        const auto end = names_.end();
        if (end - begin <= 16) {
            for (auto a = begin; a != end; ++a) {
                if (std::find(a + 1, end, *a) != end) return true;
            }
            return false;
        }
        std::vector<std::string_view> sorted(begin, end);
        std::sort(sorted.begin(), sorted.end());
        return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
    }

    bool array(std::size_t depth) {
        if (depth > JSON_MAX_DEPTH || !eat('[')) return false;
        if (eat(']')) return true;
        for (;;) {
            if (!value(depth)) return false;
            if (eat(']')) return true;
            if (!eat(',')) return false;
        }
    }

    // How many bytes from i_ on need no second look inside a text: printable ASCII other than
    // '"' and '\\' (eight bytes at a time).
    std::size_t plain_run() const {
        constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
        // Nonzero exactly when some byte of x is zero; a word that is wrongly flagged only ends
        // the fast skip early.
        const auto has_zero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
        std::size_t k = i_;
        while (k + 8 <= t_.size()) {
            std::uint64_t w;
            std::memcpy(&w, t_.data() + k, 8);
            const std::uint64_t special = has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\')) |
                                          ((w - ones * 0x20) & ~w & highs) | (w & highs);
            if (special != 0) break;
            k += 8;
        }
        return k - i_;
    }

    bool string() {
        if (!eat('"')) return false;
        while (i_ < t_.size()) {
            i_ += plain_run();
            if (i_ >= t_.size()) break;
            const auto c = static_cast<unsigned char>(t_[i_]);
            if (c == '"') {
                ++i_;
                return true;
            }
            // The writer escapes every control character, so one written raw means the text is not
            // the writer's.
            if (c < 0x20) return false;
            if (c == '\\') {
                if (!escape()) return false;
                continue;
            }
            if (c >= 0x80) {
                std::uint32_t cp = 0;
                const std::size_t n = utf8_sequence(t_, i_, &cp);
                // The writer never emits invalid UTF-8, since it writes U+FFFD in its place, so
                // invalid bytes mean the text is not the writer's.
                if (n == 0) return false;
                i_ += n;
                continue;
            }
            ++i_;
        }
        return false;
    }

    // The writer escapes '"', '\\' and the control characters only: these five by letter, the
    // others as \u00xx in lower-case hex.
    bool escape() {
        if (i_ + 1 >= t_.size()) return false;
        const char e = t_[i_ + 1];
        if (e == '"' || e == '\\' || e == 'n' || e == 'r' || e == 't' || e == 'b' || e == 'f') {
            i_ += 2;
            return true;
        }
        if (e != 'u' || i_ + 6 > t_.size() || t_.substr(i_ + 2, 2) != "00") return false;
        const char hi = t_[i_ + 4], lo = t_[i_ + 5];
        const char* hex = HEX;
        const char* h = std::find(hex, hex + 16, hi);
        const char* l = std::find(hex, hex + 16, lo);
        if (h == hex + 16 || l == hex + 16) return false;
        const int c = static_cast<int>((h - hex) * 16 + (l - hex));
        if (c >= 0x20 || c == '\n' || c == '\r' || c == '\t' || c == '\b' || c == '\f')
            return false;
        i_ += 6;
        return true;
    }

    bool number() {
        // Checked first because a leading '-' also routes -Infinity here.
        if (t_.substr(i_, 9) == "-Infinity") {
            i_ += 9;
            return true;
        }
        const std::size_t from = i_;
        while (i_ < t_.size() && ((t_[i_] >= '0' && t_[i_] <= '9') || t_[i_] == '-' ||
                                  t_[i_] == '+' || t_[i_] == '.' || t_[i_] == 'e' || t_[i_] == 'E'))
            ++i_;
        const std::string_view token = t_.substr(from, i_ - from);
        if (!json_number_text(token)) return false;
        // Integers are written back digit for digit ("-0" reads as 0).
        if (token.find_first_of(".eE") == std::string_view::npos) return token != "-0";
        // A double is in the writer's form when writing what it reads gives the same text.
        double d = 0;
        const auto r = std::from_chars(token.data(), token.data() + token.size(), d);
        if (r.ec != std::errc() || r.ptr != token.data() + token.size()) return false;
        std::string written;
        append_double(written, d);
        // For example "1.0" reads as 1 and writes as "1.0", so it matches; "1.00" writes as "1.0"
        // and "1e5" as "100000.0", so both fail.
        return written == token;
    }

    // View of the text being checked, which must outlive the object; i_ is the read position.
    std::string_view t_;
    std::size_t i_ = 0;
    std::vector<std::string_view> names_;  // names of the objects open now, outermost first
};

}  // namespace

// members ends up either complete or empty, because it is cleared before the check and again on
// failure.
bool json_is_compact_object(std::string_view text, std::vector<JsonMemberText>* members) {
    if (members) members->clear();
    CompactForm form(text);
    const bool ok = form.object_text(members);
    if (!ok && members) members->clear();
    return ok;
}

Json json_big_integer(std::string_view digits) {
    // The digit text is stored byte for byte as binary tagged with the big-integer subtype, so any
    // length survives and the writer emits it unquoted.
    return Json::binary(std::vector<std::uint8_t>(digits.begin(), digits.end()), JSON_BIG_INTEGER_SUBTYPE);
}

bool json_is_big_integer(const Json& value) {
    return value.is_binary() && value.get_binary().has_subtype() &&
           value.get_binary().subtype() == JSON_BIG_INTEGER_SUBTYPE;
}

std::string json_big_integer_text(const Json& value) {
    // Values of any other kind give an empty string.
    if (!json_is_big_integer(value)) return {};
    const auto& b = value.get_binary();
    return std::string(b.begin(), b.end());
}

// Valid sequences are copied as they are, and each invalid byte becomes U+FFFD as in the raw
// writer, but nothing is quoted or escaped.
std::string utf8_sanitize(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::uint32_t cp = 0;
        const std::size_t n = utf8_sequence(bytes, i, &cp);
        if (n == 0) {
            out.append("\xEF\xBF\xBD");
            ++i;
        } else {
            out.append(bytes.data() + i, n);
            i += n;
        }
    }
    return out;
}

// The same text the writer uses for doubles, including the NaN and Infinity words.
std::string format_double(double value) {
    std::string out;
    append_double(out, value);
    return out;
}

// Strings come out unquoted and unescaped and doubles in the writer's form; arrays, objects and
// integers are spaced one-line JSON.
std::string log_text(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return log_text(value.get<bool>());
        case Json::value_t::string: return value.get<std::string>();
        case Json::value_t::number_float: return format_double(value.get<double>());
        default: return json_dump(value, JsonLayout::spaced);
    }
}

}  // namespace kestrune
