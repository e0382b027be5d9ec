// kiv-doctor's words for the failures of the readers and the platform: one table for every reader,
// checked at compile time against each failure enumeration.

#include "tools/Texts.hpp"

#include <cstring>
#include <string_view>

namespace doctor {

std::string errnoText(int error) {
    return error == 0 ? std::string() : std::string(" (") + std::strerror(error) + ")";
}

namespace {

// Every failure's name, as the readers and the platform give it (the toString beside each enumeration),
// and the words the reports use for it: one row per name, so a failure that two readers name alike
// reads alike. A failure whose words need numbers (otherProcess) is worded where they are known.
//
// One name has two rows: an Info.plist is "unreadable" for a permission refusal as well as for a read
// that failed this time, a wider failure than a file read's "unreadable", and it reads otherwise.
enum Reader : unsigned {
    fileRead = 1,        // platform::FileReadProblem: the runtime files, the login entry
    infoPlist = 2,       // platform::InfoPlistProblem
    heartbeatRecord = 4, // HeartbeatRecordProblem
};
struct FailureWords {
    std::string_view name;
    std::string_view words;
    unsigned readers = fileRead | infoPlist | heartbeatRecord;
};
constexpr FailureWords failureWords[] = {
    // Reading a file (platform::FileReadProblem).
    {"missing", "missing"},
    {"permission", "may not be read"},
    {"notRegularFile", "not a regular file"},
    {"tooLarge", "over the size limit"},
    {"unreadable", "could not be read this time", fileRead},
    // Reading an Info.plist (platform::InfoPlistProblem), besides the names above.
    {"unreadable", "can't be read", infoPlist},
    {"tooDeep", "nested too deep"},
    {"tooManyObjects", "too many objects"},
    {"tooMuchWork", "too much work to parse (objects shared too often)"},
    {"malformed", "malformed"},
    {"notDictionary", "not a dictionary"},
    {"parserUnavailable", "not parsed, since libplist (the property-list library) can't be loaded"},
    // A heartbeat record's bytes (HeartbeatRecordProblem), besides the names above.
    {"notJSONObject", "not a JSON object"},
    {"noNumericStamp", "neither \"uptime\" nor \"time\" is a number"},
    {"pidMissing", "no \"pid\""},
    {"pidNotInteger", "\"pid\" is not an integer"},
    {"otherProcess", "the record's \"pid\" is not the instance's"},
};

template <typename Enum> constexpr Reader readerOf();
template <> constexpr Reader readerOf<platform::FileReadProblem>() {
    return fileRead;
}
template <> constexpr Reader readerOf<platform::InfoPlistProblem>() {
    return infoPlist;
}
template <> constexpr Reader readerOf<HeartbeatRecordProblem>() {
    return heartbeatRecord;
}

// The rows for the failure `name` of `reader`.
constexpr int rowsFor(Reader reader, std::string_view name, std::string_view* words) {
    int rows = 0;
    for (const FailureWords& row : failureWords) {
        if (row.name == name && (row.readers & reader) != 0) {
            *words = row.words;
            ++rows;
        }
    }
    return rows;
}

template <typename Enum> std::string wordsOf(Enum failure) {
    std::string_view words = "failed";
    (void)rowsFor(readerOf<Enum>(), toString(failure), &words);
    return std::string(words);
}

// Every case of `Enum` has exactly one row: the cases are walked from 0 until toString gives
// "unknown", past the last one.
template <typename Enum> constexpr bool everyCaseHasWords() {
    for (int value = 0;; ++value) {
        const std::string_view name = toString(static_cast<Enum>(value));
        if (name == "unknown") {
            return true;
        }
        std::string_view words;
        if (rowsFor(readerOf<Enum>(), name, &words) != 1) {
            return false;
        }
    }
}
static_assert(everyCaseHasWords<platform::FileReadProblem>(), "a file read failure without words");
static_assert(everyCaseHasWords<platform::InfoPlistProblem>(), "an Info.plist failure without words");
static_assert(everyCaseHasWords<HeartbeatRecordProblem>(), "a heartbeat record failure without words");

} // namespace

std::string wordsFor(platform::FileReadProblem failure) {
    return wordsOf(failure);
}
std::string wordsFor(platform::InfoPlistProblem failure) {
    return wordsOf(failure);
}
std::string wordsFor(HeartbeatRecordProblem failure) {
    return wordsOf(failure);
}

std::string readErrorText(const platform::FileReadError& error) {
    return wordsFor(error.problem) + errnoText(error.error);
}

} // namespace doctor
