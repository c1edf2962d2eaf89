// SPDX-License-Identifier: MIT
#include "json_member.h"

#include <stdint.h>

namespace kivbroker {
namespace {

// Walks JSON text with one forward cursor, p, over a view that is not copied. json_member steps
// through the top-level object: it decodes each name, compares it with the key, then either reads
// that member's value or skips it and moves to the next. A reading method that returns true leaves
// p just past what it read, where the next step picks up. A false result makes json_member give
// up, except in the try for a second surrogate, which restores p itself.
struct Scanner {
    std::string_view s;
    size_t p = 0;

    bool at_end() const { return p >= s.size(); }
    // No bounds check: at_end() must have been false since p last moved.
    char peek() const { return s[p]; }
    void skip_ws() {
        while (p < s.size() && (s[p] == ' ' || s[p] == '\t' || s[p] == '\n' || s[p] == '\r')) p++;
    }

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    // Reads four hex digits, the highest first, so "00e9" gives 233. p moves only once all four
    // are good; on failure v may hold a partial number.
    bool read_u16(uint32_t &v) {
        if (s.size() - p < 4) return false;
        v = 0;
        for (int i = 0; i < 4; i++) {
            int h = hex(s[p + i]);
            if (h < 0) return false;
            v = v * 16 + static_cast<uint32_t>(h);
        }
        p += 4;
        return true;
    }
    // Appends cp as one to four bytes, with six bits in each byte after the first: 0xE9 becomes
    // 0xC3 0xA9. A joined surrogate pair is at most 0x10FFFF, which four bytes hold.
    static void put_utf8(std::string &o, uint32_t cp) {
        if (cp < 0x80) {
            o += static_cast<char>(cp);
        } else if (cp < 0x800) {
            o += static_cast<char>(0xC0 | (cp >> 6));
            o += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            o += static_cast<char>(0xE0 | (cp >> 12));
            o += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            o += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            o += static_cast<char>(0xF0 | (cp >> 18));
            o += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            o += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            o += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // At a '"': reads the string, decoding its escapes into out when out is not null.
    bool string(std::string *out) {
        if (at_end() || peek() != '"') return false;
        p++;
        while (!at_end()) {
            char c = s[p++];
            if (c == '"') return true;
            if (c != '\\') {
                if (out) *out += c;
                continue;
            }
            if (at_end()) return false;
            char e = s[p++];
            uint32_t cp = 0;
            switch (e) {
            case '"': cp = '"'; break;
            case '\\': cp = '\\'; break;
            case '/': cp = '/'; break;
            case 'b': cp = '\b'; break;
            case 'f': cp = '\f'; break;
            case 'n': cp = '\n'; break;
            case 'r': cp = '\r'; break;
            case 't': cp = '\t'; break;
            case 'u': {
                if (!read_u16(cp)) return false;
                // A high surrogate followed by an escaped low one is one code point; a lone
                // surrogate is kept as it is encoded.
                if (cp >= 0xD800 && cp < 0xDC00 && s.size() - p >= 6 && s[p] == '\\' &&
                    s[p + 1] == 'u') {
                    size_t save = p;
                    p += 2;
                    uint32_t lo = 0;
                    if (read_u16(lo) && lo >= 0xDC00 && lo < 0xE000)
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    else
                        p = save;
                }
                break;
            }
            default: return false;
            }
            if (out) put_utf8(*out, cp);
        }
        return false;
    }

    // Skips one value of any kind. Nested objects and arrays are walked by depth; strings in
    // them are skipped as strings so that brackets inside them do not count.
    bool value() {
        if (at_end()) return false;
        char c = peek();
        if (c == '"') return string(nullptr);
        if (c == '{' || c == '[') {
            // The first pass counts the opening bracket itself, so depth is at least 1 before a
            // closing one can lower it.
            size_t depth = 0;
            while (!at_end()) {
                char d = peek();
                if (d == '"') {
                    if (!string(nullptr)) return false;
                    continue;
                }
                p++;
                if (d == '{' || d == '[') {
                    depth++;
                } else if (d == '}' || d == ']') {
                    if (--depth == 0) return true;
                }
            }
            return false;
        }
        // A number or literal runs up to the next delimiter and is not parsed; an empty run, as in
        // {"a":,, fails.
        size_t start = p;
        while (!at_end()) {
            char d = peek();
            if (d == ',' || d == '}' || d == ']' || d == ' ' || d == '\t' || d == '\n' || d == '\r')
                break;
            p++;
        }
        return p > start;
    }
};

} // namespace

bool json_member(std::string_view json, std::string_view key, JsonValue &out) {
    Scanner sc{json};
    sc.skip_ws();
    if (sc.at_end() || sc.peek() != '{') return false;
    sc.p++;
    sc.skip_ws();
    if (!sc.at_end() && sc.peek() == '}') return false;
    for (;;) {
        std::string name;
        sc.skip_ws();
        if (!sc.string(&name)) return false;
        sc.skip_ws();
        if (sc.at_end() || sc.peek() != ':') return false;
        sc.p++;
        sc.skip_ws();
        // name is already decoded, so a key written with escapes still matches. Returning here
        // leaves the text after the value unread.
        if (name == key) {
            out = JsonValue{};
            if (!sc.at_end() && sc.peek() == '"') {
                out.is_string = true;
                return sc.string(&out.text);
            }
            // Whitespace is already skipped and value() stops before any that follows, so
            // {"version": 1 } yields "1".
            size_t start = sc.p;
            if (!sc.value()) return false;
            out.text = std::string(json.substr(start, sc.p - start));
            return true;
        }
        if (!sc.value()) return false;
        sc.skip_ws();
        if (sc.at_end()) return false;
        char c = sc.peek();
        sc.p++;
        // Another member must follow: after a trailing comma, string() finds '}' and the result is
        // false.
        if (c == ',') continue;
        return false; // '}' (no such member) or a broken text
    }
}

} // namespace kivbroker
