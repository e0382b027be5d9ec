// The escaping of bytes and text for kiv-doctor's reports: one escaper, two forms.

#include "tools/EscapedText.hpp"

#include "runtime/Utf8.hpp"

#include <cstdio>
#include <optional>
#include <string_view>

namespace doctor {

namespace {

enum class Form {
    // Printable ASCII alone stays; a double quote is escaped too, for a value shown between quotes.
    bytes,
    // Well-formed UTF-8 letters stay as well.
    text,
};

void appendHexEscape(std::string& text, unsigned char byte) {
    char escape[5];
    std::snprintf(escape, sizeof escape, "\\x%02X", byte);
    text += escape;
}

std::string escaped(std::string_view all, Form form) {
    std::string escaped;
    for (std::size_t at = 0; at < all.size();) {
        const auto byte = static_cast<unsigned char>(all[at]);
        if (byte < 0x80) {
            switch (byte) {
            case '\n':
                escaped += "\\n";
                break;
            case '\r':
                escaped += "\\r";
                break;
            case '\t':
                escaped += "\\t";
                break;
            case '\0':
                escaped += "\\0";
                break;
            case '\\':
                escaped += "\\\\";
                break;
            case '"':
                escaped += form == Form::bytes ? "\\\"" : "\"";
                break;
            default:
                if (byte >= 0x20 && byte < 0x7f) {
                    escaped += all[at];
                } else {
                    appendHexEscape(escaped, byte);
                }
            }
            ++at;
            continue;
        }
        if (form == Form::bytes) {
            appendHexEscape(escaped, byte);
            ++at;
            continue;
        }
        std::size_t next = at;
        const std::optional<char32_t> scalar = kiv::runtime::decodeUtf8(all, next);
        // U+0080 to U+009F, the C1 controls: a terminal may act on them.
        const bool control = scalar && *scalar <= 0x9F;
        if (scalar && !control) {
            escaped.append(all.substr(at, next - at));
            at = next;
            continue;
        }
        // A C1 control byte by byte; a malformed sequence one byte at a time, the next byte starting
        // afresh.
        const std::size_t end = scalar ? next : at + 1;
        for (; at < end; ++at) {
            appendHexEscape(escaped, static_cast<unsigned char>(all[at]));
        }
    }
    return escaped;
}

} // namespace

std::string escapedBytes(const std::string& bytes) {
    return escaped(bytes, Form::bytes);
}

std::string escapedText(const std::string& text) {
    return escaped(text, Form::text);
}

} // namespace doctor
