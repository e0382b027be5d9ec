// What the check before libplist costs, on the lists it refuses and on the largest it reads. The hostile
// lists are those that would exhaust libplist's stack, memory or time: deep nesting in either form,
// containers shared level after level, a string referenced past the bound on references walked, and
// objects aliasing one long string. Each is refused after reading its bytes once; bytes_per_second
// shows that the cost stays linear in the file's size. The realistic list is an XML Info.plist with
// some thousands of document types near the 4 MiB size limit.

#include "platform/linux/InfoPlist.hpp"
#include "tests/support/BinaryPropertyListBytes.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using testsupport::bigEndian;
using testsupport::counted;

using namespace platform::linux_detail;

// A binary list of `objects` (encoded with 4-byte references) whose top is object 0; `offsets` may
// point several objects at one encoding (aliases): entry i is the offset of encoding offsets[i].
std::string binaryList(const std::vector<std::string>& objects,
                       const std::vector<std::size_t>& aliases = {}) {
    std::string out = "bplist00";
    std::vector<std::uint64_t> offsets;
    for (const std::string& object : objects) {
        offsets.push_back(out.size());
        out += object;
    }
    for (std::size_t alias : aliases) {
        offsets.push_back(offsets.at(alias));
    }
    const std::uint64_t table = out.size();
    for (std::uint64_t offset : offsets) {
        out += bigEndian(offset, 4);
    }
    out += std::string(6, '\0') + '\x04' + '\x04' + bigEndian(offsets.size(), 8) + bigEndian(0, 8) +
           bigEndian(table, 8);
    return out;
}

std::string arrayOf(const std::vector<std::uint64_t>& items) {
    std::string bytes = counted(0xA0, items.size());
    for (std::uint64_t item : items) {
        bytes += bigEndian(item, 4);
    }
    return bytes;
}

std::string binaryNestedArrays(std::size_t levels) {
    std::vector<std::string> objects;
    for (std::size_t level = 0; level < levels; ++level) {
        objects.push_back(arrayOf({level + 1}));
    }
    objects.push_back(counted(0x50, 4) + "leaf");
    return binaryList(objects);
}

// `levels` arrays each holding the next twice: 2^levels paths to the leaf.
std::string binarySharedLevels(std::size_t levels) {
    std::vector<std::string> objects;
    for (std::size_t level = 0; level < levels; ++level) {
        objects.push_back(arrayOf({level + 1, level + 1}));
    }
    objects.push_back(counted(0x50, 4) + "leaf");
    return binaryList(objects);
}

std::string binaryOneStringReferenced(std::size_t references) {
    return binaryList({arrayOf(std::vector<std::uint64_t>(references, 1)), counted(0x50, 6) + "shared"});
}

// One array of 1,000 items, every one an alias of the same 20,000-byte string.
std::string binaryAliasesOfALongString() {
    std::vector<std::uint64_t> items;
    for (std::uint64_t item = 1; item <= 1000; ++item) {
        items.push_back(item);
    }
    return binaryList({arrayOf(items), counted(0x50, 20'000) + std::string(20'000, 'k')},
                      std::vector<std::size_t>(999, 1));
}

std::string xmlNestedArrays(std::size_t levels) {
    std::string nested;
    for (std::size_t level = 0; level < levels; ++level) {
        nested += "<array>";
    }
    for (std::size_t level = 0; level < levels; ++level) {
        nested += "</array>";
    }
    return "<?xml version=\"1.0\"?><plist><dict><key>Nested</key>" + nested + "</dict></plist>";
}

std::string xmlManyElements(std::size_t elements) {
    std::string items;
    for (std::size_t item = 0; item < elements; ++item) {
        items += "<true/>";
    }
    return "<?xml version=\"1.0\"?><plist><dict><key>Many</key><array>" + items + "</array></dict></plist>";
}

// An Info.plist of `types` document types in the shape libplist's XML writer gives.
std::string xmlLargeApplication(std::size_t types) {
    std::string body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST "
        "1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n"
        "<dict>\n\t<key>CFBundleIdentifier</key>\n\t<string>io.kiv.mac.beta</string>\n"
        "\t<key>CFBundleDocumentTypes</key>\n\t<array>\n";
    for (std::size_t type = 0; type < types; ++type) {
        const std::string n = std::to_string(type);
        body += "\t\t<dict>\n\t\t\t<key>CFBundleTypeName</key>\n\t\t\t<string>Kiv Document Format " + n +
                "</string>\n\t\t\t<key>CFBundleTypeRole</key>\n\t\t\t<string>Editor</string>\n"
                "\t\t\t<key>LSItemContentTypes</key>\n\t\t\t<array>\n\t\t\t\t<string>io.kiv.format" +
                n +
                "</string>\n\t\t\t</array>\n\t\t\t<key>CFBundleTypeExtensions</key>\n\t\t\t<array>\n"
                "\t\t\t\t<string>kv" +
                n + "</string>\n\t\t\t</array>\n\t\t</dict>\n";
    }
    return body + "\t</array>\n</dict>\n</plist>\n";
}

void check(benchmark::State& state, const std::string& bytes, bool expected) {
    for (auto _ : state) {
        const bool within = propertyListWithinLimits(bytes);
        benchmark::DoNotOptimize(within);
        if (within != expected) {
            state.SkipWithError("the check gave the other answer");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(bytes.size()));
    state.counters["bytes"] = static_cast<double>(bytes.size());
}

void refuseBinary110000NestedArrays(benchmark::State& state) {
    check(state, binaryNestedArrays(110'000), false);
}
void refuseBinary40SharedLevels(benchmark::State& state) {
    check(state, binarySharedLevels(40), false);
}
void refuseBinaryStringPastTheReferenceLimit(benchmark::State& state) {
    check(state, binaryOneStringReferenced(propertyListReferenceLimit + 1), false);
}
void refuseBinaryAliasesOfALongString(benchmark::State& state) {
    check(state, binaryAliasesOfALongString(), false);
}
void refuseXml65000NestedArrays(benchmark::State& state) {
    check(state, xmlNestedArrays(65'000), false);
}
void refuseXmlTooManyElements(benchmark::State& state) {
    check(state, xmlManyElements(propertyListObjectLimit + 1), false);
}
void readBinaryStringReferenced4096Times(benchmark::State& state) {
    check(state, binaryOneStringReferenced(4096), true);
}
void readXmlOf10000DocumentTypes(benchmark::State& state) {
    check(state, xmlLargeApplication(10'000), true);
}

} // namespace

BENCHMARK(refuseBinary110000NestedArrays)->Unit(benchmark::kMicrosecond);
BENCHMARK(refuseBinary40SharedLevels)->Unit(benchmark::kMicrosecond);
BENCHMARK(refuseBinaryStringPastTheReferenceLimit)->Unit(benchmark::kMicrosecond);
BENCHMARK(refuseBinaryAliasesOfALongString)->Unit(benchmark::kMicrosecond);
BENCHMARK(refuseXml65000NestedArrays)->Unit(benchmark::kMicrosecond);
BENCHMARK(refuseXmlTooManyElements)->Unit(benchmark::kMicrosecond);
BENCHMARK(readBinaryStringReferenced4096Times)->Unit(benchmark::kMicrosecond);
BENCHMARK(readXmlOf10000DocumentTypes)->Unit(benchmark::kMicrosecond);
