// SPDX-License-Identifier: MIT
// Reads one member of a JSON object without building a document: enough for the broker to pick
// the "method" of an echo request and the "version" of a HELLO.
#pragma once

#include <string>
#include <string_view>

namespace kivbroker {

struct JsonValue {
    bool is_string = false; // a JSON string: text is its decoded content
    std::string text;       // otherwise the value's raw text (number, literal, object, array)
};

// Looks for the member named key among the members of the object that json holds at its top
// level (members of nested objects do not count; the first of equal names wins). False when
// json is not an object the scanner can walk up to that member, or has no such member.
bool json_member(std::string_view json, std::string_view key, JsonValue &out);

} // namespace kivbroker
