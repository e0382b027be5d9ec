// The escaping of bytes and text for kiv-doctor's reports.

#include "tools/EscapedText.hpp"

#include "runtime/Utf8.hpp"

#include <cstdio>
#include <optional>
#include <string_view>

namespace doctor {

std::string escapedBytes(const std::string& bytes) {
    std::string text;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '\n':
            text += "\\n";
            break;
        case '\r':
            text += "\\r";
            break;
        case '\t':
            text += "\\t";
            break;
        case '\0':
            text += "\\0";
            break;
        case '"':
            text += "\\\"";
            break;
        case '\\':
            text += "\\\\";
            break;
        default:
            if (byte >= 0x20 && byte < 0x7f) {
                text += c;
            } else {
                char escape[5];
                std::snprintf(escape, sizeof escape, "\\x%02X", byte);
                text += escape;
            }
        }
    }
    return text;
}

namespace {

void appendHexEscape(std::string& text, unsigned char byte) {
    char escape[5];
    std::snprintf(escape, sizeof escape, "\\x%02X", byte);
    text += escape;
}

} // namespace

std::string escapedText(const std::string& text) {
    std::string escaped;
    const std::string_view all = text;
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
        std::size_t next = at;
        const std::optional<char32_t> scalar = runtime::decodeUtf8(all, next);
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

} // namespace doctor
