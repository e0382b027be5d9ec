// The check of an XML property list's shape that comes before libplist parses it (InfoPlistShape.hpp),
// fuzzed by tests/fuzz/InfoPlistFuzzer.cpp.

#include "platform/linux/InfoPlistShape.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace platform::linux_detail {

namespace {

// A light scan of the markup, strict where a real Info.plist never strays, so that it cannot disagree
// with libplist's reader about which tags there are: every '<' must open a construct recognised here,
// none may appear inside a CDATA section, a processing instruction, a declaration or a tag, and a
// quoted value may not hold '>'. A reader that ended any of those earlier or later than this scan would
// then find only text in between, never a tag this scan did not count. A comment is the one region
// that may hold markup (editors comment out whole entries): it ends at the first "-->", for libplist
// as for XML, and one whose text would begin with '>' or "->" (where a reader might see the end
// already) is refused. A document type declaration may hold an empty internal subset ("[ ]") and
// nothing else there, so no entity is ever declared.

bool isNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == ':';
}

bool isXmlSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The position after a region that starts at `from` and ends with `terminator`, when it holds no '<'
// (or whatever it holds, when `markupAllowed`).
std::optional<std::size_t> regionEnd(std::string_view bytes, std::size_t from, std::string_view terminator,
                                     bool markupAllowed = false) {
    const std::size_t end = bytes.find(terminator, from);
    if (end == std::string_view::npos ||
        (!markupAllowed && bytes.substr(from, end - from).find('<') != std::string_view::npos)) {
        return std::nullopt;
    }
    return end + terminator.size();
}

// The position of the '>' that closes the markup whose rest starts at `from`, when no '<' comes before
// it and every quoted value is closed before it.
std::optional<std::size_t> markupEnd(std::string_view bytes, std::size_t from) {
    char quote = 0;
    for (std::size_t at = from; at < bytes.size(); ++at) {
        const char c = bytes[at];
        if (c == '<' || (quote != 0 && c == '>')) {
            return std::nullopt;
        }
        if (quote != 0) {
            quote = c == quote ? 0 : quote;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return at;
        }
    }
    return std::nullopt;
}

bool onlySpace(std::string_view text) {
    return std::all_of(text.begin(), text.end(), isXmlSpace);
}

// Whether the declaration `declaration` (from "<!" to its '>') holds no internal subset, or only an
// empty one just before its end: "[", spaces, "]>".
bool withoutInternalSubset(std::string_view declaration) {
    const std::size_t open = declaration.find('[');
    if (open == std::string_view::npos) {
        return true;
    }
    const std::size_t close = declaration.find(']', open);
    return close != std::string_view::npos && close + 2 == declaration.size() &&
           onlySpace(declaration.substr(open + 1, close - open - 1));
}

} // namespace

std::optional<InfoPlistProblem> xmlPropertyListRefusal(std::string_view bytes) {
    using namespace std::string_view_literals;
    std::size_t at = bytes.substr(0, 3) == "\xEF\xBB\xBF"sv ? 3 : 0;
    while (at < bytes.size() && isXmlSpace(bytes[at])) {
        ++at;
    }
    if (at == bytes.size() || bytes[at] != '<') {
        return InfoPlistProblem::malformed; // not XML: JSON, OpenStep text and anything else stop here
    }
    // Open elements by name; one level more than the depth limit for the <plist> element around the
    // root object.
    std::array<std::string_view, propertyListDepthLimit + 1> open{};
    std::size_t depth = 0;
    std::size_t elements = 0;
    for (; at != std::string_view::npos; at = bytes.find('<', at)) {
        const std::string_view rest = bytes.substr(at);
        std::optional<std::size_t> after; // the position after the construct at `at`
        if (rest.starts_with("<!--")) {
            if (!rest.starts_with("<!-->") && !rest.starts_with("<!--->")) {
                after = regionEnd(bytes, at + 4, "-->", true);
            }
        } else if (rest.starts_with("<![CDATA[")) {
            after = regionEnd(bytes, at + 9, "]]>");
        } else if (rest.starts_with("<?")) {
            const std::optional<std::size_t> end = markupEnd(bytes, at + 2);
            if (end && bytes[*end - 1] == '?') {
                after = *end + 1;
            }
        } else if (rest.starts_with("<!")) {
            // A document type declaration; an internal subset could declare entities.
            const std::optional<std::size_t> end = markupEnd(bytes, at + 2);
            if (end && withoutInternalSubset(bytes.substr(at, *end + 1 - at))) {
                after = *end + 1;
            }
        } else {
            const bool closing = rest.starts_with("</");
            const std::size_t nameStart = at + (closing ? 2 : 1);
            std::size_t nameEnd = nameStart;
            while (nameEnd < bytes.size() && isNameCharacter(bytes[nameEnd])) {
                ++nameEnd;
            }
            const std::optional<std::size_t> end = markupEnd(bytes, nameEnd);
            if (nameEnd == nameStart || !end) {
                return InfoPlistProblem::malformed;
            }
            const std::string_view name = bytes.substr(nameStart, nameEnd - nameStart);
            std::string_view attributes = bytes.substr(nameEnd, *end - nameEnd);
            const bool empty = !closing && attributes.ends_with('/');
            if (empty) {
                attributes.remove_suffix(1);
            }
            // Attributes follow the name after a space; a '/' is allowed only just before '>', and an
            // end tag holds nothing but its name.
            if ((!attributes.empty() && !isXmlSpace(attributes.front())) ||
                attributes.find('/') != std::string_view::npos || (closing && !onlySpace(attributes))) {
                return InfoPlistProblem::malformed;
            }
            if (closing) {
                if (depth == 0 || open[depth - 1] != name) {
                    return InfoPlistProblem::malformed;
                }
                --depth;
            } else {
                if (++elements > propertyListObjectLimit) {
                    return InfoPlistProblem::tooManyObjects;
                }
                if (depth >= open.size()) {
                    return InfoPlistProblem::tooDeep;
                }
                if (!empty) {
                    open[depth++] = name;
                }
            }
            after = *end + 1;
        }
        if (!after) {
            return InfoPlistProblem::malformed;
        }
        at = *after;
    }
    return elements > 0 && depth == 0 ? std::nullopt : std::optional(InfoPlistProblem::malformed);
}

} // namespace platform::linux_detail
