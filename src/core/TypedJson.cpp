/*
 * Converts Values to and from a JSON text that adds NaN and the infinities and marks dates and
 * byte data with one-key wrapper objects. Writing goes through Writer, which walks the Value
 * recursively and appends to a single output string, adding newlines and two-space indents only in
 * pretty mode. appendReal, appendInt and appendString produce the scalar tokens. Reading goes
 * through Parser, a recursive-descent reader that keeps one byte position into the input and
 * records only the first error, with its line and column. The two public functions wrap these
 * classes, and the base64 helpers carry byte data inside "$data" strings.
 */
#include "core/TypedJson.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/Utf8.hpp"

namespace skelv {
namespace {

// The same bound as the archive reader's default, so whatever encode accepts, decode reads back.
constexpr unsigned kMaxJsonDepth = 256;

// ---- writing ----

void appendReal(std::string& out, double d) {
    // NaN and the infinities are handled before to_chars, which would write lowercase forms that
    // Parser::value does not accept.
    if (std::isnan(d)) {
        out += "NaN";
        return;
    }
    if (std::isinf(d)) {
        out += d < 0 ? "-Infinity" : "Infinity";
        return;
    }
    char buf[32];
    // With no format argument, to_chars writes the shortest text that reads back to the same
    // double. For example, 1.0 gives "1", which the check below turns into "1.0", while 1e+20
    // already has an exponent and is left alone.
    auto res = std::to_chars(buf, buf + sizeof buf, d);
    std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
    out += s;
    // Without a fraction or exponent it would read back as an integer.
    if (s.find_first_of(".eE") == std::string_view::npos) out += ".0";
}

template <typename T>
void appendInt(std::string& out, T v) {
    // 24 bytes hold the longest results, such as "-9223372036854775808" or the 20 digits of the
    // largest uint64.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

void appendString(std::string& out, std::string_view s) {
    static const char* hex = "0123456789abcdef";
    out += '"';
    // Bytes are read as unsigned so that the 0x80 test below separates ASCII from multi-byte
    // sequences.
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                default:
                    if (c < 0x20 || c == 0x7F) {
                        out += "\\u00";
                        out += hex[c >> 4];
                        out += hex[c & 0xF];
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++p;
            continue;
        }
        // Copy a well-formed UTF-8 sequence as is; anything else becomes U+FFFD.
        if (const std::size_t len = utf8::sequenceLength(p, end)) {
            out.append(reinterpret_cast<const char*>(p), len);
            p += len;
        } else {
            // Each rejected byte gets its own U+FFFD, so two stray bytes become two replacement
            // characters.
            out += "\xEF\xBF\xBD";
            ++p;
        }
    }
    out += '"';
}

class Writer {
public:
    Writer(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}
    void write(const Value& v, unsigned level);

private:
    // In compact mode this does nothing. At level 2 it adds a newline and four spaces.
    void newline(unsigned level) {
        if (!pretty_) return;
        out_ += '\n';
        out_.append(2 * level, ' ');
    }
    void writeDict(const Dictionary& d, unsigned level);

    std::string& out_;
    bool pretty_;
};

// Members are indented one level deeper than the braces. An empty dictionary stays "{}" without
// any line break.
void Writer::writeDict(const Dictionary& d, unsigned level) {
    if (d.empty()) {
        out_ += "{}";
        return;
    }
    out_ += '{';
    bool first = true;
    for (const auto& [k, v] : d) {
        if (!first) out_ += ',';
        first = false;
        newline(level + 1);
        appendString(out_, k);
        out_ += pretty_ ? ": " : ":";
        write(v, level + 1);
    }
    newline(level);
    out_ += '}';
}

void Writer::write(const Value& v, unsigned level) {
    switch (v.type()) {
        case Value::Type::Null:
            out_ += "null";
            break;
        case Value::Type::Bool:
            // type() reports the held alternative, so each getIf in this switch finds its value.
            out_ += *v.getIf<bool>() ? "true" : "false";
            break;
        case Value::Type::Int:
            appendInt(out_, *v.getIf<std::int64_t>());
            break;
        case Value::Type::UInt:
            appendInt(out_, *v.getIf<std::uint64_t>());
            break;
        case Value::Type::Float:
            appendReal(out_, static_cast<double>(*v.getIf<float>()));
            break;
        case Value::Type::Double:
            appendReal(out_, *v.getIf<double>());
            break;
        case Value::Type::String:
            appendString(out_, *v.string());
            break;
        case Value::Type::DateTime:
            // A date is written as a one-key wrapper object, which Parser::object turns back into
            // a date.
            out_ += pretty_ ? "{\"$date\": " : "{\"$date\":";
            appendReal(out_, v.getIf<Date>()->secondsSince2001);
            out_ += '}';
            break;
        case Value::Type::Bytes:
            // Byte data goes into a wrapper object whose value is a padded base64 string.
            out_ += pretty_ ? "{\"$data\": \"" : "{\"$data\":\"";
            out_ += base64Encode(*v.getIf<Data>());
            out_ += "\"}";
            break;
        case Value::Type::List: {
            const auto& a = *v.array();
            if (a.empty()) {
                out_ += "[]";
                break;
            }
            out_ += '[';
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (i) out_ += ',';
                newline(level + 1);
                write(a[i], level + 1);
            }
            newline(level);
            out_ += ']';
            break;
        }
        case Value::Type::Dict: {
            const auto& d = *v.dictionary();
            // Only a one-entry dictionary can be read back as a wrapper, so dictionaries with more
            // entries are written plainly even when they contain these keys.
            const bool looksTyped =
                d.size() == 1 && (d.begin()->first == "$date" || d.begin()->first == "$data");
            if (looksTyped) {
                // The escaped key reads back as the same string but is not taken as a type tag.
                out_ += '{';
                newline(level + 1);
                out_ += "\"\\u0024" + d.begin()->first.substr(1) + "\"";
                out_ += pretty_ ? ": " : ":";
                write(d.begin()->second, level + 1);
                newline(level);
                out_ += '}';
            } else {
                writeDict(d, level);
            }
            break;
        }
    }
}

// ---- reading ----

class Parser {
public:
    explicit Parser(std::string_view text) : s_(text) {}
    std::optional<Value> document();
    // error stays empty until the first failure. fail and failAt always return false, so every
    // caller can write "return fail(...)".
    std::string error;

private:
    bool fail(std::string msg) { return failAt(pos_, std::move(msg)); }
    bool failAt(std::size_t at, std::string msg);
    void skipSpace();
    bool value(Value& out, unsigned depth);
    bool object(Value& out, unsigned depth);
    bool array(Value& out, unsigned depth);
    bool string(std::string& out, bool* escaped = nullptr);
    bool number(Value& out);
    bool literal(std::string_view word);
    bool hex4(unsigned& v);
    char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
    std::string describeHere() const;

    std::string_view s_;
    std::size_t pos_ = 0;
};

bool Parser::failAt(std::size_t at, std::string msg) {
    // Only the first message is kept, even if a later call reports a failure at another position.
    if (!error.empty()) return false;
    std::size_t line = 1, col = 1;
    // The column counts characters, not bytes: UTF-8 continuation bytes (0x80–0xBF) do not advance
    // it, so a two-byte "é" advances the column by one.
    for (std::size_t i = 0; i < at && i < s_.size(); ++i) {
        if (s_[i] == '\n') {
            ++line;
            col = 1;
        } else if ((static_cast<unsigned char>(s_[i]) & 0xC0) != 0x80) {
            ++col;  // columns count characters, not UTF-8 bytes
        }
    }
    error = std::to_string(line) + ":" + std::to_string(col) + ": " + msg;
    return false;
}

std::string Parser::describeHere() const {
    if (pos_ >= s_.size()) return "end of input";
    const unsigned char c = static_cast<unsigned char>(s_[pos_]);
    // Printable ASCII is shown in quotes; any other byte is shown in hex, because it may not
    // display.
    if (c >= 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
    static const char* hex = "0123456789abcdef";
    return std::string("byte 0x") + hex[c >> 4] + hex[c & 0xF];
}

void Parser::skipSpace() {
    // Only JSON's four whitespace characters are skipped.
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
        ++pos_;
}

bool Parser::literal(std::string_view word) {
    // The whole word must match, so a truncated "tru" at the end of the input fails here.
    if (s_.substr(pos_, word.size()) != word) return fail("unexpected " + describeHere());
    pos_ += word.size();
    return true;
}

bool Parser::value(Value& out, unsigned depth) {
    // depth is the number of enclosing arrays and objects. A value inside more than 256 of them is
    // rejected, which stops the recursion from going too deep.
    if (depth > kMaxJsonDepth)
        return fail("nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    switch (peek()) {
        case '{':
            return object(out, depth);
        case '[':
            return array(out, depth);
        case '"': {
            std::string s;
            if (!string(s)) return false;
            out = Value(std::move(s));
            return true;
        }
        case 't':
            // out is set before the literal is checked. On failure, callers discard it.
            out = Value(true);
            return literal("true");
        case 'f':
            out = Value(false);
            return literal("false");
        case 'n':
            out = Value();
            return literal("null");
        case 'N':
            out = Value(std::numeric_limits<double>::quiet_NaN());
            return literal("NaN");
        case 'I':
            out = Value(std::numeric_limits<double>::infinity());
            return literal("Infinity");
        default:
            // '-' is sent to number(), which also recognizes "-Infinity".
            if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number(out);
            return fail("expected a value, found " + describeHere());
    }
}

bool Parser::number(Value& out) {
    const std::size_t start = pos_;
    // This is checked first because the '-' path below requires a digit next.
    if (s_.substr(pos_, 9) == "-Infinity") {
        pos_ += 9;
        out = Value(-std::numeric_limits<double>::infinity());
        return true;
    }
    if (peek() == '-') ++pos_;
    auto digits = [&] {
        std::size_t n = 0;
        while (peek() >= '0' && peek() <= '9') ++pos_, ++n;
        return n;
    };
    const std::size_t intStart = pos_;
    const std::size_t intDigits = digits();
    if (intDigits == 0) return fail("expected a digit, found " + describeHere());
    // "0" and "-0" are accepted, but "01" and "-007" are rejected, with the error at the first
    // digit.
    if (intDigits > 1 && s_[intStart] == '0') return failAt(intStart, "leading zero in number");
    bool real = false;
    if (peek() == '.') {
        ++pos_;
        real = true;
        if (digits() == 0) return fail("expected a digit after '.', found " + describeHere());
    }
    if (peek() == 'e' || peek() == 'E') {
        ++pos_;
        real = true;
        if (peek() == '+' || peek() == '-') ++pos_;
        if (digits() == 0) return fail("expected a digit in exponent, found " + describeHere());
    }
    const char* b = s_.data() + start;
    const char* e = s_.data() + pos_;
    // Any fraction or exponent makes the number a double, so "1.0" and "1e2" are reals and not
    // integers.
    if (real) {
        double d = 0;
        auto res = std::from_chars(b, e, d);
        // Out-of-range reals saturate to infinity or zero, as JSON readers usually do.
        if (res.ec == std::errc::result_out_of_range) d = std::strtod(std::string(b, e).c_str(), nullptr);
        out = Value(d);
        return true;
    }
    std::int64_t i = 0;
    // Signed parsing comes first, so "5" and "-5" are Int. "18446744073709551615" does not fit
    // int64 and becomes UInt, while one more than that fails both attempts.
    if (std::from_chars(b, e, i).ec == std::errc()) {
        out = Value(i);
        return true;
    }
    std::uint64_t u = 0;
    // A negative number that does not fit int64 skips the unsigned attempt and goes straight to
    // the error.
    if (*b != '-' && std::from_chars(b, e, u).ec == std::errc()) {
        out = Value(u);
        return true;
    }
    return failAt(start, "integer " + std::string(b, e) + " does not fit in 64 bits");
}

// Reads exactly four hex digits of either case, most significant first. For example, "00e9" gives
// 0xE9.
bool Parser::hex4(unsigned& v) {
    v = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = peek();
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else
            return fail("expected a hex digit in \\u escape, found " + describeHere());
        v = (v << 4) | d;
        ++pos_;
    }
    return true;
}

// Writes cp as UTF-8 of one to four bytes. For example, 0xE9 becomes 0xC3 0xA9. Callers in
// string() never pass more than 0x10FFFF.
void appendUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Expects pos_ on the opening quote and appends the decoded text to out without clearing it.
// escaped reports whether any backslash escape appeared, which object() uses to tell literal
// "$date" keys from escaped ones.
bool Parser::string(std::string& out, bool* escaped) {
    const std::size_t open = pos_;
    if (escaped) *escaped = false;
    ++pos_;  // opening quote
    while (true) {
        if (pos_ >= s_.size()) return failAt(open, "unterminated string");
        const unsigned char c = static_cast<unsigned char>(s_[pos_]);
        if (c == '"') {
            ++pos_;
            return true;
        }
        // Raw bytes below 0x20 must be escaped in a string; a literal newline stops parsing here.
        if (c < 0x20) return fail("control character in string (escape it)");
        if (c == '\\') {
            if (escaped) *escaped = true;
            ++pos_;
            const char e = peek();
            // The escape character is consumed even at end of input. There, peek() gives '\0', and
            // the default case backs up and reports "end of input".
            ++pos_;
            switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    const std::size_t at = pos_ - 2;
                    unsigned cp;
                    if (!hex4(cp)) return false;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        unsigned low;
                        if (s_.substr(pos_, 2) != "\\u")
                            return failAt(at, "unpaired surrogate in \\u escape");
                        pos_ += 2;
                        if (!hex4(low)) return false;
                        if (low < 0xDC00 || low > 0xDFFF)
                            return failAt(at, "unpaired surrogate in \\u escape");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        return failAt(at, "unpaired surrogate in \\u escape");
                    }
                    appendUtf8(out, cp);
                    break;
                }
                default:
                    // Backing up makes describeHere() name the character that followed the
                    // backslash.
                    --pos_;
                    return fail("invalid escape \\" + describeHere());
            }
            continue;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++pos_;
            continue;
        }
        const auto* here = reinterpret_cast<const unsigned char*>(s_.data()) + pos_;
        const std::size_t len = utf8::sequenceLength(here, here + (s_.size() - pos_));
        // The same validation as the writer is used: overlong forms, encoded surrogates and
        // truncated sequences are rejected.
        if (len == 0) return fail("invalid UTF-8 in string");
        out.append(s_.data() + pos_, len);
        pos_ += len;
    }
}

// Expects pos_ on '['. After a comma another value must follow, so "[1,]" fails in value() with
// "found ']'".
bool Parser::array(Value& out, unsigned depth) {
    ++pos_;
    Array a;
    skipSpace();
    if (peek() == ']') {
        ++pos_;
        out = Value(std::move(a));
        return true;
    }
    while (true) {
        skipSpace();
        Value v;
        if (!value(v, depth + 1)) return false;
        a.push_back(std::move(v));
        skipSpace();
        if (peek() == ',') {
            ++pos_;
            continue;
        }
        if (peek() == ']') {
            ++pos_;
            out = Value(std::move(a));
            return true;
        }
        return fail("expected ',' or ']' in array, found " + describeHere());
    }
}

// Members are collected as raw entries and then merged by Dictionary::fromEntries, so with a
// repeated key the last value wins.
bool Parser::object(Value& out, unsigned depth) {
    const std::size_t open = pos_;
    ++pos_;
    std::vector<Dictionary::Entry> entries;
    bool firstKeyEscaped = false;
    skipSpace();
    if (peek() != '}') {
        while (true) {
            skipSpace();
            if (peek() != '"') return fail("expected a string key, found " + describeHere());
            std::string key;
            bool escaped = false;
            if (!string(key, &escaped)) return false;
            // Only the first key's escape flag matters, because a wrapper is recognized only when
            // there is exactly one entry.
            if (entries.empty()) firstKeyEscaped = escaped;
            skipSpace();
            if (peek() != ':') return fail("expected ':' after key, found " + describeHere());
            ++pos_;
            skipSpace();
            Value v;
            if (!value(v, depth + 1)) return false;
            entries.emplace_back(std::move(key), std::move(v));
            skipSpace();
            if (peek() == ',') {
                ++pos_;
                continue;
            }
            if (peek() == '}') break;
            return fail("expected ',' or '}' in object, found " + describeHere());
        }
    }
    // Consumes the closing brace, which both the empty case and the loop's break leave at pos_.
    ++pos_;
    if (entries.size() == 1 && !firstKeyEscaped) {
        auto& [key, v] = entries.front();
        if (key == "$date") {
            if (!v.isNumber()) return failAt(open, "\"$date\" needs a number of seconds since 2001-01-01");
            out = Value(Date{v.toDouble()});
            return true;
        }
        if (key == "$data") {
            // A non-string value and an invalid base64 string both fail with the same message,
            // reported at the opening brace.
            auto data = v.isString() ? base64Decode(*v.string()) : std::nullopt;
            if (!data) return failAt(open, "\"$data\" needs a base64 string");
            out = Value(std::move(*data));
            return true;
        }
    }
    out = Value(Dictionary::fromEntries(std::move(entries)));
    return true;
}

std::optional<Value> Parser::document() {
    skipSpace();
    Value v;
    // The top-level value starts at depth 0.
    if (!value(v, 0)) return std::nullopt;
    skipSpace();
    // Apart from whitespace, nothing may follow the document, so "1 2" fails at the '2'.
    if (pos_ != s_.size()) {
        fail("unexpected " + describeHere() + " after the document");
        return std::nullopt;
    }
    return v;
}

}  // namespace

std::string toTypedJson(const Value& v, const TypedJsonOptions& options) {
    std::string out;
    Writer(out, options.pretty).write(v, 0);
    return out;
}

// error is written only on failure, and only when a pointer is given.
std::optional<Value> parseTypedJson(std::string_view text, std::string* error) {
    Parser p(text);
    auto v = p.document();
    if (!v && error) *error = p.error;
    return v;
}

// Each 3 bytes become 4 characters. A final 1 or 2 bytes give 2 or 3 characters, padded with '='
// to 4. For example, 5 bytes give 4 + 3 + one '=' = 8 characters, which matches the reserve of (5
// + 2) / 3 * 4.
std::string base64Encode(const Data& data) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const unsigned v = (unsigned{data[i]} << 16) | (unsigned{data[i + 1]} << 8) | data[i + 2];
        out += table[v >> 18];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += table[v & 63];
    }
    if (const auto rest = data.size() - i; rest > 0) {
        // The bits that are not in the data are zero, so the last character is built from the real
        // bits only.
        const unsigned v = (unsigned{data[i]} << 16) | (rest == 2 ? unsigned{data[i + 1]} << 8 : 0u);
        out += table[v >> 18];
        out += table[(v >> 12) & 63];
        out += rest == 2 ? table[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<Data> base64Decode(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    // A single leftover character carries only 6 bits, which is not enough for a byte. "TWE" gives
    // 18 bits, which is two bytes with two bits left over.
    if (text.size() % 4 == 1) return std::nullopt;
    Data out;
    out.reserve(text.size() * 3 / 4);
    unsigned acc = 0, bits = 0;
    for (char c : text) {
        unsigned d;
        if (c >= 'A' && c <= 'Z')
            d = static_cast<unsigned>(c - 'A');
        else if (c >= 'a' && c <= 'z')
            d = static_cast<unsigned>(c - 'a' + 26);
        else if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0' + 52);
        else if (c == '+')
            d = 62;
        else if (c == '/')
            d = 63;
        else
            return std::nullopt;
        // Each character adds 6 bits. Whenever 8 or more are waiting, the top 8 of them are
        // emitted. Older bits that shift out of acc have already been written.
        acc = (acc << 6) | d;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

}  // namespace skelv
