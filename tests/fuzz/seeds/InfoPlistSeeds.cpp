// Writes the Info.plist fuzz target's seeds at the real limits into a directory, or prints the size of
// the largest Info.plist that the reader accepts (the fuzzer's -max_len for them):
//   InfoPlistSeeds <directory>
//   InfoPlistSeeds --limit
// Lists of megabytes are made when fuzzing starts instead of being kept in the repository, and they
// follow the limits of the shape check whenever those change. For each limit a list exactly at it and
// one just past it, so that the fuzzer starts on both sides of every comparison:
//  - XML of exactly propertyListObjectLimit elements (about 1.8 MB), and one more;
//  - a binary list that walks exactly propertyListReferenceLimit references (about 1 MB), and one more;
//  - both forms exactly propertyListDepthLimit objects deep, and one level deeper;
//  - large applications written by libplist just under infoPlistLimit, in both forms: many document
//    types, type declarations and localized strings, with the keys shared as real binary lists share
//    them.

#include "platform/linux/InfoPlist.hpp"
#include "platform/linux/InfoPlistShape.hpp"
#include "tests/support/BinaryPropertyListBytes.hpp"

#include <plist/plist.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using testsupport::bigEndian;
using testsupport::counted;

using namespace platform::linux_detail;

using Tree = std::unique_ptr<void, void (*)(plist_t)>;

constexpr const char* identifier = "io.kiv.mac.beta";

const std::string xmlProlog = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                              "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";

void set(plist_t dictionary, const std::string& key, plist_t value) {
    plist_dict_set_item(dictionary, key.c_str(), value);
}

plist_t stringArray(const std::vector<std::string>& strings) {
    plist_t array = plist_new_array();
    for (const std::string& string : strings) {
        plist_array_append_item(array, plist_new_string(string.c_str()));
    }
    return array;
}

Tree rootWithIdentifier() {
    Tree root(plist_new_dict(), plist_free);
    set(root.get(), "CFBundleIdentifier", plist_new_string(identifier));
    set(root.get(), "CFBundleExecutable", plist_new_string("Kiv"));
    return root;
}

// A large application's Info.plist: `types` document types, each with a localized description, and
// as many exported type declarations. libplist's binary writer stores each repeated key once, so that
// every dictionary refers to the same key strings.
Tree largeApplication(std::size_t types) {
    Tree root = rootWithIdentifier();
    plist_t documentTypes = plist_new_array();
    plist_t exported = plist_new_array();
    for (std::size_t type = 0; type < types; ++type) {
        const std::string n = std::to_string(type);
        plist_t document = plist_new_dict();
        set(document, "CFBundleTypeName", plist_new_string(("Kiv Document Format " + n).c_str()));
        set(document, "CFBundleTypeRole", plist_new_string("Editor"));
        set(document, "LSHandlerRank", plist_new_string("Owner"));
        set(document, "LSItemContentTypes", stringArray({"io.kiv.format" + n}));
        set(document, "CFBundleTypeExtensions", stringArray({"kv" + n, "kiv" + n}));
        set(document, "KivLocalizedDescription",
            plist_new_string(("A localized description of format " + n).c_str()));
        plist_array_append_item(documentTypes, document);
        plist_t declaration = plist_new_dict();
        set(declaration, "UTTypeIdentifier", plist_new_string(("io.kiv.format" + n).c_str()));
        set(declaration, "UTTypeConformsTo", stringArray({"public.data", "public.content"}));
        plist_t tags = plist_new_dict();
        set(tags, "public.filename-extension", stringArray({"kv" + n}));
        set(declaration, "UTTypeTagSpecification", tags);
        plist_array_append_item(exported, declaration);
    }
    set(root.get(), "CFBundleDocumentTypes", documentTypes);
    set(root.get(), "UTExportedTypeDeclarations", exported);
    return root;
}

// {CFBundleIdentifier, CFBundleExecutable, Nested: `arrays` arrays one inside the other around a
// string}: `arrays` + 2 objects deep.
Tree nested(std::size_t arrays) {
    Tree root = rootWithIdentifier();
    plist_t inner = plist_new_string("innermost");
    for (std::size_t level = 0; level < arrays; ++level) {
        plist_t array = plist_new_array();
        plist_array_append_item(array, inner);
        inner = array;
    }
    set(root.get(), "Nested", inner);
    return root;
}

std::string written(const Tree& tree, bool binary) {
    char* data = nullptr;
    std::uint32_t length = 0;
    if (binary) {
        plist_to_bin(tree.get(), &data, &length);
    } else {
        plist_to_xml(tree.get(), &data, &length);
    }
    if (data == nullptr) {
        return {};
    }
    std::string bytes(data, length);
    std::free(data);
    return bytes;
}

// Whether the reader takes `bytes` to libplist: within the size limit and every limit of the shape.
bool readable(const std::string& bytes) {
    return !bytes.empty() && bytes.size() <= infoPlistLimit && propertyListWithinLimits(bytes);
}

// The largest application whose list in the given form the reader still takes, to within a few types:
// aimed at the size limit first (a list's size grows about linearly with its types), then halved
// towards the largest readable number of types when another limit comes first.
std::string largestApplication(bool binary) {
    std::size_t types = 1000;
    std::string bytes = written(largeApplication(types), binary);
    for (int round = 0; round < 2; ++round) {
        types = types * (infoPlistLimit - infoPlistLimit / 100) / bytes.size();
        bytes = written(largeApplication(types), binary);
    }
    if (readable(bytes)) {
        return bytes;
    }
    std::size_t readableTypes = 0;
    std::size_t unreadableTypes = types;
    while (unreadableTypes - readableTypes > 16) {
        const std::size_t middle = readableTypes + (unreadableTypes - readableTypes) / 2;
        (readable(written(largeApplication(middle), binary)) ? readableTypes : unreadableTypes) = middle;
    }
    return written(largeApplication(readableTypes), binary);
}

// Items per inner array in the lists at the element and reference limits. The limits count elements
// and references, not how they are grouped; groups of this size keep each array as short as real
// lists keep theirs, and keep libplist, which grows an array's storage step by step, from spending
// the run copying one array of a quarter million items.
constexpr std::size_t itemsPerArray = 256;

// An XML list of exactly `elements` elements (<plist>, <dict>, <key> and <string> included): the
// identifier, then arrays of <true/> in one array.
std::string xmlWithElements(std::size_t elements) {
    std::string bytes = xmlProlog +
                        "<plist version=\"1.0\">\n<dict>\n\t<key>CFBundleIdentifier</key>\n\t<string>" +
                        identifier + "</string>\n\t<key>Many</key>\n\t<array>";
    bytes.reserve(bytes.size() + 8 * elements + 64);
    std::size_t left = elements - 6; // plist, dict, key, string, key, array
    while (left > 0) {
        // An inner array is one element and holds up to itemsPerArray more.
        const std::size_t items = std::min(left - 1, itemsPerArray);
        bytes += items == 0 ? "<array/>" : "<array>";
        for (std::size_t item = 0; item < items; ++item) {
            bytes += "<true/>";
        }
        bytes += items == 0 ? "" : "</array>";
        left -= items + 1;
    }
    bytes += "</array>\n</dict>\n</plist>\n";
    return bytes;
}

// A binary list {CFBundleIdentifier, Shared: arrays of one string referenced over and over} whose
// walk takes exactly `walked` references, with 4-byte references and offsets: the root, its two keys,
// the identifier and the outer array are five, each inner array is one more, and the rest refer to
// the string.
std::string binaryWithReferences(std::size_t walked) {
    const std::size_t arrays = (walked - 5) / (itemsPerArray + 1) + 1;
    const std::size_t copies = walked - 5 - arrays;
    const std::uint64_t firstArray = 5;
    const std::uint64_t shared = firstArray + arrays;
    std::vector<std::string> objects;
    objects.push_back(counted(0x50, 18) + "CFBundleIdentifier");                   // 0
    objects.push_back(counted(0x50, std::string(identifier).size()) + identifier); // 1
    objects.push_back(counted(0x50, 6) + "Shared");                                // 2
    objects.push_back(counted(0xD0, 2) + bigEndian(0, 4) + bigEndian(2, 4) +       // 3: the root
                      bigEndian(1, 4) + bigEndian(4, 4));
    std::string outer = counted(0xA0, arrays); // 4
    for (std::size_t array = 0; array < arrays; ++array) {
        outer += bigEndian(firstArray + array, 4);
    }
    objects.push_back(std::move(outer));
    for (std::size_t array = 0; array < arrays; ++array) {
        const std::size_t items = copies / arrays + (array < copies % arrays ? 1 : 0);
        std::string inner = counted(0xA0, items);
        for (std::size_t item = 0; item < items; ++item) {
            inner += bigEndian(shared, 4);
        }
        objects.push_back(std::move(inner));
    }
    objects.push_back(counted(0x50, 6) + "shared");

    std::string bytes = "bplist00";
    std::vector<std::uint64_t> offsets;
    for (const std::string& object : objects) {
        offsets.push_back(bytes.size());
        bytes += object;
    }
    const std::uint64_t tableOffset = bytes.size();
    for (std::uint64_t offset : offsets) {
        bytes += bigEndian(offset, 4);
    }
    bytes += std::string(6, '\0');
    bytes += '\x04'; // offset size
    bytes += '\x04'; // reference size
    bytes += bigEndian(objects.size(), 8);
    bytes += bigEndian(3, 8); // the top object
    bytes += bigEndian(tableOffset, 8);
    return bytes;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: InfoPlistSeeds <directory> | --limit\n");
        return 2;
    }
    if (std::string_view(argv[1]) == "--limit") {
        std::printf("%zu\n", infoPlistLimit);
        return 0;
    }
    const std::filesystem::path directory = argv[1];
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error) {
        std::fprintf(stderr, "InfoPlistSeeds: %s: %s\n", directory.c_str(), error.message().c_str());
        return 1;
    }
    const std::size_t arraysAtTheDepthLimit = propertyListDepthLimit - 2; // the root and the string
    const std::vector<std::pair<const char*, std::function<std::string()>>> seeds{
        {"xml-element-limit.xml", [] { return xmlWithElements(propertyListObjectLimit); }},
        {"xml-element-limit-plus-one.xml", [] { return xmlWithElements(propertyListObjectLimit + 1); }},
        {"binary-reference-limit.bplist", [] { return binaryWithReferences(propertyListReferenceLimit); }},
        {"binary-reference-limit-plus-one.bplist",
         [] { return binaryWithReferences(propertyListReferenceLimit + 1); }},
        {"xml-depth-limit.xml", [&] { return written(nested(arraysAtTheDepthLimit), false); }},
        {"xml-depth-limit-plus-one.xml", [&] { return written(nested(arraysAtTheDepthLimit + 1), false); }},
        {"binary-depth-limit.bplist", [&] { return written(nested(arraysAtTheDepthLimit), true); }},
        {"binary-depth-limit-plus-one.bplist",
         [&] { return written(nested(arraysAtTheDepthLimit + 1), true); }},
        {"xml-large-application.xml", [] { return largestApplication(false); }},
        {"binary-large-application.bplist", [] { return largestApplication(true); }},
    };
    for (const auto& [name, make] : seeds) {
        const std::string bytes = make();
        std::ofstream out(directory / name, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (bytes.empty() || !out) {
            std::fprintf(stderr, "InfoPlistSeeds: could not write %s\n", (directory / name).c_str());
            return 1;
        }
    }
    return 0;
}
