// The Info.plist reader on property lists built here: ordinary Info.plists in both forms, written by
// hand and by libplist's own writers, still give their keys; lists shaped to exhaust the parser's
// stack, memory or time are refused before libplist sees them, and such a bundle has no identifier.

#include "platform/linux/InfoPlist.hpp"
#include "tests/platform/PlatformTestSupport.hpp"
#include "tests/support/BinaryPropertyListBytes.hpp"
#include "tests/support/FileContents.hpp"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <sys/stat.h>

namespace {

using platform::InfoPlistProblem;
using platform::linux_detail::BundleInfo;
using platform::linux_detail::bundleInfo;
using platform::linux_detail::bundleInfoReading;
using platform::linux_detail::infoPlistLimit;
using platform::linux_detail::InfoPlistReading;
using platform::linux_detail::parseInfoPlist;
using platform::linux_detail::propertyListDepthLimit;
using platform::linux_detail::propertyListObjectLimit;
using platform::linux_detail::propertyListReferenceLimit;
using platform::linux_detail::propertyListWithinLimits;
using platform::linux_detail::readInfoPlist;
using namespace platformtest;

constexpr const char* identifier = "io.kiv.mac.beta";

// ---- Lists written by libplist ---------------------------------------------------------------------

using Tree = std::unique_ptr<void, void (*)(plist_t)>;

Tree newDict() {
    return Tree(plist_new_dict(), plist_free);
}

// Hands `value` to `dictionary` under `key`; the dictionary owns it from then on.
void set(plist_t dictionary, const char* key, plist_t value) {
    plist_dict_set_item(dictionary, key, value);
}

plist_t stringArray(std::initializer_list<const char*> strings) {
    plist_t array = plist_new_array();
    for (const char* string : strings) {
        plist_array_append_item(array, plist_new_string(string));
    }
    return array;
}

// The keys of a real application bundle, with the nested arrays and dictionaries that URL schemes and
// document types bring (five levels below the root at most).
Tree realisticInfoPlist() {
    Tree root = newDict();
    set(root.get(), "CFBundleIdentifier", plist_new_string(identifier));
    set(root.get(), "CFBundleExecutable", plist_new_string("Kiv"));
    set(root.get(), "CFBundleName", plist_new_string("Kiv"));
    set(root.get(), "CFBundlePackageType", plist_new_string("APPL"));
    set(root.get(), "CFBundleShortVersionString", plist_new_string("2.4.1"));
    set(root.get(), "LSMinimumSystemVersion", plist_new_string("13.0"));
    set(root.get(), "LSUIElement", plist_new_bool(0));
    set(root.get(), "NSHighResolutionCapable", plist_new_bool(1));
    set(root.get(), "CFBundleVersion", plist_new_uint(2041));

    plist_t urlType = plist_new_dict();
    set(urlType, "CFBundleURLName", plist_new_string("io.kiv.url"));
    set(urlType, "CFBundleURLSchemes", stringArray({"kiv", "kiv-beta"}));
    plist_t urlTypes = plist_new_array();
    plist_array_append_item(urlTypes, urlType);
    set(root.get(), "CFBundleURLTypes", urlTypes);

    plist_t documentTypes = plist_new_array();
    for (const char* name : {"Kiv Document", "Kiv Template", "Plain Text"}) {
        plist_t type = plist_new_dict();
        set(type, "CFBundleTypeName", plist_new_string(name));
        set(type, "CFBundleTypeRole", plist_new_string("Editor"));
        set(type, "LSHandlerRank", plist_new_string("Owner"));
        set(type, "LSItemContentTypes", stringArray({"io.kiv.document", "public.plain-text"}));
        set(type, "CFBundleTypeExtensions", stringArray({"kiv", "txt"}));
        plist_array_append_item(documentTypes, type);
    }
    set(root.get(), "CFBundleDocumentTypes", documentTypes);

    plist_t conformsTo = stringArray({"public.data", "public.content"});
    plist_t tags = plist_new_dict();
    set(tags, "public.filename-extension", stringArray({"kiv"}));
    plist_t declaration = plist_new_dict();
    set(declaration, "UTTypeIdentifier", plist_new_string("io.kiv.document"));
    set(declaration, "UTTypeConformsTo", conformsTo);
    set(declaration, "UTTypeTagSpecification", tags);
    plist_t declarations = plist_new_array();
    plist_array_append_item(declarations, declaration);
    set(root.get(), "UTExportedTypeDeclarations", declarations);
    return root;
}

// An Info.plist of a large application: `types` document types, as many exported and as many imported
// type declarations, a URL type for every tenth and a localized string for each. libplist's binary
// writer stores each repeated key once, so every dictionary refers to the same key strings.
Tree largeInfoPlist(std::size_t types) {
    Tree root = newDict();
    set(root.get(), "CFBundleIdentifier", plist_new_string(identifier));
    set(root.get(), "CFBundleExecutable", plist_new_string("Kiv"));
    plist_t documentTypes = plist_new_array();
    plist_t exported = plist_new_array();
    plist_t imported = plist_new_array();
    plist_t urlTypes = plist_new_array();
    for (std::size_t type = 0; type < types; ++type) {
        const std::string n = std::to_string(type);
        plist_t document = plist_new_dict();
        set(document, "CFBundleTypeName", plist_new_string(("Kiv Document Format " + n).c_str()));
        set(document, "CFBundleTypeRole", plist_new_string("Editor"));
        set(document, "LSHandlerRank", plist_new_string("Owner"));
        set(document, "CFBundleTypeIconFile", plist_new_string(("document" + n + ".icns").c_str()));
        set(document, "LSItemContentTypes", stringArray({("io.kiv.format" + n).c_str()}));
        set(document, "CFBundleTypeExtensions", stringArray({("kv" + n).c_str(), ("kiv" + n).c_str()}));
        plist_array_append_item(documentTypes, document);
        for (plist_t declarations : {exported, imported}) {
            plist_t declaration = plist_new_dict();
            set(declaration, "UTTypeIdentifier", plist_new_string(("io.kiv.format" + n).c_str()));
            set(declaration, "UTTypeDescription", plist_new_string(("Kiv format number " + n).c_str()));
            set(declaration, "UTTypeConformsTo", stringArray({"public.data", "public.content"}));
            plist_t tags = plist_new_dict();
            set(tags, "public.filename-extension", stringArray({("kv" + n).c_str()}));
            set(tags, "public.mime-type", stringArray({("application/x-kiv-" + n).c_str()}));
            set(declaration, "UTTypeTagSpecification", tags);
            plist_array_append_item(declarations, declaration);
        }
        if (type % 10 == 0) {
            plist_t urlType = plist_new_dict();
            set(urlType, "CFBundleURLName", plist_new_string(("io.kiv.url" + n).c_str()));
            set(urlType, "CFBundleURLSchemes", stringArray({("kiv" + n).c_str()}));
            plist_array_append_item(urlTypes, urlType);
        }
        set(root.get(), ("KivLocalizedFeature" + n).c_str(),
            plist_new_string(("A localized description of feature " + n).c_str()));
    }
    set(root.get(), "CFBundleDocumentTypes", documentTypes);
    set(root.get(), "UTExportedTypeDeclarations", exported);
    set(root.get(), "UTImportedTypeDeclarations", imported);
    set(root.get(), "CFBundleURLTypes", urlTypes);
    return root;
}

// {CFBundleIdentifier, Nested: `arrays` arrays one inside the other around one string}: a list
// `arrays` + 2 objects deep.
Tree nestedInfoPlist(std::size_t arrays) {
    Tree root = newDict();
    set(root.get(), "CFBundleIdentifier", plist_new_string(identifier));
    plist_t inner = plist_new_string("innermost");
    for (std::size_t level = 0; level < arrays; ++level) {
        plist_t array = plist_new_array();
        plist_array_append_item(array, inner);
        inner = array;
    }
    set(root.get(), "Nested", inner);
    return root;
}

std::string xmlOf(const Tree& tree) {
    char* data = nullptr;
    uint32_t length = 0;
    plist_to_xml(tree.get(), &data, &length);
    if (data == nullptr) {
        throw std::runtime_error("plist_to_xml failed");
    }
    std::string bytes(data, length);
    plist_to_xml_free(data);
    return bytes;
}

std::string binaryOf(const Tree& tree) {
    char* data = nullptr;
    uint32_t length = 0;
    plist_to_bin(tree.get(), &data, &length);
    if (data == nullptr) {
        throw std::runtime_error("plist_to_bin failed");
    }
    std::string bytes(data, length);
    plist_to_bin_free(data);
    return bytes;
}

// ---- Lists written by hand -------------------------------------------------------------------------

const std::string xmlProlog = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                              "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";

// An XML Info.plist with the identifier and `inside` after it in the root dictionary.
std::string xmlInfoPlist(const std::string& inside) {
    return xmlProlog + "<plist version=\"1.0\">\n<dict>\n\t<key>CFBundleIdentifier</key>\n\t<string>" +
           identifier + "</string>\n" + inside + "</dict>\n</plist>\n";
}

// The elements of `xml` that count against the element limit: every start tag and empty-element tag.
std::size_t startTags(const std::string& xml) {
    std::size_t tags = 0;
    for (std::size_t at = xml.find('<'); at != std::string::npos; at = xml.find('<', at + 1)) {
        const char next = at + 1 < xml.size() ? xml[at + 1] : '\0';
        tags += next != '/' && next != '?' && next != '!' ? 1 : 0;
    }
    return tags;
}

// {Nested: `arrays` arrays one inside the other, around nothing}, in XML without line breaks.
std::string xmlNestedArrays(std::size_t arrays) {
    std::string nested;
    nested.reserve(arrays * 15);
    for (std::size_t level = 0; level < arrays; ++level) {
        nested += "<array>";
    }
    for (std::size_t level = 0; level < arrays; ++level) {
        nested += "</array>";
    }
    return xmlInfoPlist("<key>Nested</key>" + nested);
}

// A binary list assembled object by object, so that its object table can hold what no writer would
// produce: references to objects not yet added, several objects at one offset, shared containers.
// Every object is encoded with references of `referenceSize` bytes; the offset table uses the fewest
// bytes that hold the largest offset.
class BinaryList {
  public:
    explicit BinaryList(unsigned referenceSize = 1) : referenceSize_(referenceSize) {}

    std::uint64_t nextIndex() const { return entries_.size(); }

    std::uint64_t string(const std::string& ascii) {
        return add(testsupport::counted(0x50, ascii.size()) + ascii);
    }
    std::uint64_t boolean(bool value) { return add(std::string(1, value ? '\x09' : '\x08')); }

    std::uint64_t array(const std::vector<std::uint64_t>& items) {
        std::string bytes = testsupport::counted(0xA0, items.size());
        for (std::uint64_t item : items) {
            bytes += reference(item);
        }
        return add(bytes);
    }

    std::uint64_t dict(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& entries) {
        std::string bytes = testsupport::counted(0xD0, entries.size());
        for (const auto& entry : entries) {
            bytes += reference(entry.first);
        }
        for (const auto& entry : entries) {
            bytes += reference(entry.second);
        }
        return add(bytes);
    }

    // A further object whose offset-table entry points at the bytes of object `of`.
    std::uint64_t alias(std::uint64_t of) {
        entries_.emplace_back(of);
        return entries_.size() - 1;
    }

    std::string bytes(std::uint64_t top) const {
        std::string out = "bplist00";
        std::vector<std::uint64_t> offsets;
        for (const auto& entry : entries_) {
            if (const auto* encoded = std::get_if<std::string>(&entry)) {
                offsets.push_back(out.size());
                out += *encoded;
            } else {
                offsets.push_back(offsets.at(std::get<std::uint64_t>(entry)));
            }
        }
        const std::uint64_t tableOffset = out.size();
        const unsigned offsetSize = tableOffset < 0x100         ? 1
                                    : tableOffset < 0x10000     ? 2
                                    : tableOffset < 0x100000000 ? 4
                                                                : 8;
        for (std::uint64_t offset : offsets) {
            out += testsupport::bigEndian(offset, offsetSize);
        }
        out += std::string(6, '\0');
        out += static_cast<char>(offsetSize);
        out += static_cast<char>(referenceSize_);
        out += testsupport::bigEndian(entries_.size(), 8);
        out += testsupport::bigEndian(top, 8);
        out += testsupport::bigEndian(tableOffset, 8);
        return out;
    }

  private:
    std::string reference(std::uint64_t index) const { return testsupport::bigEndian(index, referenceSize_); }

    std::uint64_t add(std::string encoded) {
        entries_.emplace_back(std::move(encoded));
        return entries_.size() - 1;
    }

    unsigned referenceSize_;
    std::vector<std::variant<std::string, std::uint64_t>> entries_; // bytes, or the object aliased
};

// A root dictionary {CFBundleIdentifier, Nested: the first object that `nested` adds}.
std::string binaryInfoPlist(BinaryList& list, const std::function<void(BinaryList&)>& nested) {
    const std::uint64_t key = list.string("CFBundleIdentifier");
    const std::uint64_t value = list.string(identifier);
    const std::uint64_t nestedKey = list.string("Nested");
    const std::uint64_t root = list.nextIndex();
    list.dict({{key, value}, {nestedKey, root + 1}});
    nested(list);
    return list.bytes(root);
}

// `levels` arrays, each holding `width` references to the next, around one string: a directed acyclic
// graph of levels + 1 objects that unfolds into width^levels copies of the string.
void sharedLevels(BinaryList& list, std::size_t levels, std::size_t width) {
    for (std::size_t level = 0; level < levels; ++level) {
        list.array(std::vector<std::uint64_t>(width, list.nextIndex() + 1));
    }
    list.string("leaf");
}

// Two keys shared by three dictionaries and one shared value, as writers that unique their strings lay
// out every real binary Info.plist.
std::string binaryWithSharedStrings() {
    BinaryList list;
    return binaryInfoPlist(list, [](BinaryList& list) {
        const std::uint64_t array = list.nextIndex();
        list.array({array + 1, array + 2, array + 3});
        const std::uint64_t first = list.nextIndex();
        const std::uint64_t nameKey = first + 3, roleKey = first + 4, editor = first + 5;
        for (int dictionary = 0; dictionary < 3; ++dictionary) {
            list.dict({{nameKey, editor}, {roleKey, editor}});
        }
        list.string("CFBundleTypeName");
        list.string("CFBundleTypeRole");
        list.string("Editor");
    });
}

// Sets one byte of the 32-byte trailer, counted from the end: 25 is the reference size, 16 the top
// object's highest byte, 8 the offset table's.
std::string withTrailerByte(std::string bytes, std::size_t fromEnd, char value) {
    bytes[bytes.size() - fromEnd] = value;
    return bytes;
}

std::string ordinaryBinary() {
    return binaryOf(realisticInfoPlist());
}

// ---- The table -------------------------------------------------------------------------------------

struct PlistCase {
    const char* name;
    std::function<std::string()> bytes;
    bool withinLimits;                                      // what the check before libplist says
    std::optional<std::string> parsed;                      // the identifier read, or nothing
    std::optional<InfoPlistProblem> problem = std::nullopt; // why nothing was read
};
void PrintTo(const PlistCase& row, std::ostream* out) {
    *out << row.name;
}

class InfoPlistParseTest : public ::testing::TestWithParam<PlistCase> {};

TEST_P(InfoPlistParseTest, ReadsOrdinaryListsAndRefusesHostileOnes) {
    const PlistCase& row = GetParam();
    const std::string bytes = row.bytes();
    EXPECT_EQ(propertyListWithinLimits(bytes), row.withinLimits) << bytes.size() << " bytes";
    const auto reading = readInfoPlist(bytes);
    EXPECT_EQ(reading.problem, row.problem);
    const std::optional<BundleInfo> info = parseInfoPlist(bytes);
    if (row.parsed) {
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->identifier, *row.parsed);
    } else {
        EXPECT_FALSE(info.has_value());
    }
}

const std::size_t deepest = propertyListDepthLimit - 2; // arrays between the root and a string

INSTANTIATE_TEST_SUITE_P(
    Lists, InfoPlistParseTest,
    ::testing::Values(
        // Ordinary lists.
        PlistCase{"xmlWrittenByHand",
                  [] {
                      return xmlInfoPlist("\t<!-- kept in step with the release notes -->\n"
                                          "\t<key>CFBundleExecutable</key>\n\t<string>Kiv</string>\n"
                                          "\t<key>CFBundleURLTypes</key>\n\t<array>\n\t\t<dict>\n"
                                          "\t\t\t<key>CFBundleURLSchemes</key>\n"
                                          "\t\t\t<array><string>kiv</string></array>\n"
                                          "\t\t</dict>\n\t</array>\n\t<key>LSUIElement</key>\n\t<true/>\n"
                                          "\t<key>Copyright</key>\n\t<string>&#169; Kiv &amp; co</string>\n");
                  },
                  true, identifier},
        PlistCase{"xmlWrittenByLibplist", [] { return xmlOf(realisticInfoPlist()); }, true, identifier},
        PlistCase{"binaryWrittenByLibplist", ordinaryBinary, true, identifier},
        PlistCase{"binaryWithSharedStrings", binaryWithSharedStrings, true, identifier},
        // Large applications: 100 types give about 160 KB of XML (and 34 KB of binary list with some
        // 5,000 references to shared keys), 2,000 types about 3.4 MB of XML and a binary list with
        // 100,000 references.
        PlistCase{"xmlOfALargeApplication", [] { return xmlOf(largeInfoPlist(100)); }, true, identifier},
        PlistCase{"binaryOfALargeApplication", [] { return binaryOf(largeInfoPlist(100)); }, true,
                  identifier},
        PlistCase{"xmlOfAHugeApplication", [] { return xmlOf(largeInfoPlist(2'000)); }, true, identifier},
        PlistCase{"binaryOfAHugeApplication", [] { return binaryOf(largeInfoPlist(2'000)); }, true,
                  identifier},
        PlistCase{"xmlAtTheDepthLimit", [] { return xmlOf(nestedInfoPlist(deepest)); }, true, identifier},
        PlistCase{"binaryAtTheDepthLimit", [] { return binaryOf(nestedInfoPlist(deepest)); }, true,
                  identifier},
        PlistCase{"xmlPaddedToTheSizeLimit",
                  [] {
                      std::string bytes = xmlInfoPlist("");
                      bytes.insert(bytes.size() - 9, infoPlistLimit - bytes.size(), ' ');
                      return bytes;
                  },
                  true, identifier},
        // References of three bytes, as offsets are past 64 KiB in libplist's own lists.
        PlistCase{"binaryWithThreeByteReferences",
                  [] {
                      BinaryList list(3);
                      return binaryInfoPlist(list, [](BinaryList& list) { list.string("three"); });
                  },
                  true, identifier},
        // Too deep.
        PlistCase{"xmlOneLevelPastTheDepthLimit", [] { return xmlOf(nestedInfoPlist(deepest + 1)); }, false,
                  std::nullopt, InfoPlistProblem::tooDeep},
        PlistCase{"binaryOneLevelPastTheDepthLimit", [] { return binaryOf(nestedInfoPlist(deepest + 1)); },
                  false, std::nullopt, InfoPlistProblem::tooDeep},
        PlistCase{"binary110000NestedOneElementArrays",
                  [] {
                      // Under 1 MiB with 4-byte references and offsets: 9 bytes an array.
                      BinaryList list(4);
                      return binaryInfoPlist(list, [](BinaryList& list) {
                          for (int level = 0; level < 110'000; ++level) {
                              list.array({list.nextIndex() + 1});
                          }
                          list.string("innermost");
                      });
                  },
                  false, std::nullopt, InfoPlistProblem::tooDeep},
        // Under 1 MiB: 15 bytes a level.
        PlistCase{"xml65000NestedArrays", [] { return xmlNestedArrays(65'000); }, false, std::nullopt,
                  InfoPlistProblem::tooDeep},
        PlistCase{"xmlNestedArraysWithinTheSizeLimit", [] { return xmlNestedArrays(4'000); }, false,
                  std::nullopt, InfoPlistProblem::tooDeep},
        // Shared containers and cycles.
        PlistCase{"binary40LevelsOfArraysHoldingTheNextTwice",
                  [] {
                      BinaryList list;
                      return binaryInfoPlist(list, [](BinaryList& list) { sharedLevels(list, 40, 2); });
                  },
                  false, std::nullopt, InfoPlistProblem::tooMuchWork},
        PlistCase{"binaryArrayHoldingItself",
                  [] {
                      BinaryList list;
                      return binaryInfoPlist(list, [](BinaryList& list) {
                          list.array({list.nextIndex(), list.nextIndex() + 1});
                          list.string("x");
                      });
                  },
                  false, std::nullopt, InfoPlistProblem::malformed},
        PlistCase{"binaryArrayHoldingTheRoot",
                  [] {
                      BinaryList list;
                      return binaryInfoPlist(
                          list, [](BinaryList& list) { list.array({3}); }); // the root is object 3
                  },
                  false, std::nullopt, InfoPlistProblem::malformed},
        PlistCase{"binaryArrayHoldingOneArrayTwice",
                  [] {
                      BinaryList list;
                      return binaryInfoPlist(list, [](BinaryList& list) { sharedLevels(list, 2, 2); });
                  },
                  false, std::nullopt, InfoPlistProblem::tooMuchWork},
        // Too many objects, or too much to decode.
        PlistCase{"binaryMoreObjectsThanTheLimit",
                  [] {
                      BinaryList list(4);
                      return binaryInfoPlist(list, [](BinaryList& list) {
                          std::vector<std::uint64_t> items;
                          for (std::uint64_t item = 0; item < propertyListObjectLimit; ++item) {
                              items.push_back(list.nextIndex() + 1 + item);
                          }
                          list.array(items);
                          for (std::uint64_t item = 0; item < propertyListObjectLimit; ++item) {
                              list.boolean(true);
                          }
                      });
                  },
                  false, std::nullopt, InfoPlistProblem::tooManyObjects},
        // A string shared as a writer shares a repeated key is one more small copy per reference:
        // 4096 references, which the first limits refused as 4096 objects, are read; past the limit on
        // references walked they are too much work.
        PlistCase{"binaryOneStringReferenced4096Times",
                  [] {
                      BinaryList list(2);
                      return binaryInfoPlist(list, [](BinaryList& list) {
                          const std::uint64_t array = list.nextIndex();
                          list.array(std::vector<std::uint64_t>(4096, array + 1));
                          list.string("shared");
                      });
                  },
                  true, identifier},
        PlistCase{"binaryOneStringReferencedPastTheLimit",
                  [] {
                      BinaryList list(2);
                      return binaryInfoPlist(list, [](BinaryList& list) {
                          const std::uint64_t array = list.nextIndex();
                          list.array(std::vector<std::uint64_t>(propertyListReferenceLimit, array + 1));
                          list.string("shared");
                      });
                  },
                  false, std::nullopt, InfoPlistProblem::tooMuchWork},
        // Exactly at the limit: the root, its two keys, the identifier and the array are five of the
        // references walked.
        PlistCase{"binaryOneStringReferencedExactlyTheLimit",
                  [] {
                      BinaryList list(2);
                      return binaryInfoPlist(list, [](BinaryList& list) {
                          const std::uint64_t array = list.nextIndex();
                          list.array(std::vector<std::uint64_t>(propertyListReferenceLimit - 5, array + 1));
                          list.string("shared");
                      });
                  },
                  true, identifier},
        PlistCase{"binaryManyObjectsAtTheBytesOfOneLongString",
                  [] {
                      BinaryList list(2);
                      return binaryInfoPlist(list, [](BinaryList& list) {
                          const std::uint64_t array = list.nextIndex();
                          std::vector<std::uint64_t> items;
                          for (std::uint64_t item = 0; item < 1000; ++item) {
                              items.push_back(array + 1 + item);
                          }
                          list.array(items);
                          const std::uint64_t text = list.string(std::string(20'000, 'k'));
                          for (std::uint64_t item = 1; item < 1000; ++item) {
                              list.alias(text);
                          }
                      });
                  },
                  false, std::nullopt, InfoPlistProblem::tooMuchWork},
        PlistCase{"xmlMoreElementsThanTheLimit",
                  [] {
                      std::string items;
                      for (std::size_t item = 0; item < propertyListObjectLimit; ++item) {
                          items += "<true/>";
                      }
                      return xmlInfoPlist("<key>Many</key><array>" + items + "</array>");
                  },
                  false, std::nullopt, InfoPlistProblem::tooManyObjects},
        PlistCase{"xmlExactlyTheElementLimit",
                  [] {
                      const std::string around = xmlInfoPlist("<key>Many</key><array></array>");
                      std::string items;
                      for (std::size_t item = startTags(around); item < propertyListObjectLimit; ++item) {
                          items += "<true/>";
                      }
                      return xmlInfoPlist("<key>Many</key><array>" + items + "</array>");
                  },
                  true, identifier},
        // Malformed tables.
        PlistCase{"binaryTopObjectPastTheTable", [] { return withTrailerByte(ordinaryBinary(), 16, 0x7F); },
                  false, std::nullopt, InfoPlistProblem::malformed},
        PlistCase{"binaryOffsetTablePastTheEnd", [] { return withTrailerByte(ordinaryBinary(), 8, 0x7F); },
                  false, std::nullopt, InfoPlistProblem::malformed},
        PlistCase{"binaryReferenceSizeZero", [] { return withTrailerByte(ordinaryBinary(), 25, 0); }, false,
                  std::nullopt, InfoPlistProblem::malformed},
        PlistCase{"binaryReferencePastTheObjects",
                  [] {
                      BinaryList list;
                      return binaryInfoPlist(list, [](BinaryList& list) { list.array({200}); });
                  },
                  false, std::nullopt, InfoPlistProblem::malformed},
        PlistCase{"binaryCutShort", [] { return ordinaryBinary().substr(0, 40); }, false, std::nullopt,
                  InfoPlistProblem::malformed},
        // Neither form, or XML constructs real lists never hold.
        PlistCase{"json", [] { return std::string("{\"CFBundleIdentifier\": \"io.kiv.mac.beta\"}"); }, false,
                  std::nullopt, InfoPlistProblem::malformed},
        PlistCase{"openStep", [] { return std::string("{ CFBundleIdentifier = \"io.kiv.mac.beta\"; }"); },
                  false, std::nullopt, InfoPlistProblem::malformed},
        // Markup commented out is text to libplist and to the check alike: neither the end tag nor the
        // identifier inside the comment counts.
        PlistCase{"xmlMarkupInsideAComment",
                  [] { return xmlInfoPlist("<key>A</key><array><!-- </array> --></array>"); }, true,
                  identifier},
        PlistCase{"xmlEntryCommentedOut",
                  [] {
                      return xmlProlog +
                             "<plist><dict><!-- <key>CFBundleIdentifier</key><string>old</string>"
                             " --><key>CFBundleIdentifier</key><string>" +
                             identifier + "</string></dict></plist>";
                  },
                  true, identifier},
        PlistCase{"xmlCommentOpenedWithItsEnd",
                  [] { return xmlInfoPlist("<key>A</key><array><!--></array> --></array>"); }, false,
                  std::nullopt, InfoPlistProblem::malformed},
        PlistCase{
            "xmlEmptyInternalSubset",
            [] {
                return "<?xml version=\"1.0\"?>\n<!DOCTYPE plist [ ]>\n<plist><dict><key>CFBundleIdentifier"
                       "</key><string>" +
                       std::string(identifier) + "</string></dict></plist>";
            },
            true, identifier},
        PlistCase{"xmlEmptyInternalSubsetAfterThePublicIdentifier",
                  [] {
                      std::string bytes = xmlInfoPlist("");
                      bytes.insert(bytes.find(".dtd\">") + 5, " [\n]");
                      return bytes;
                  },
                  true, identifier},
        PlistCase{"xmlSpaceAfterTheInternalSubset", // libplist refuses it as well
                  [] {
                      return "<?xml version=\"1.0\"?>\n<!DOCTYPE plist [ ] >\n<plist><dict><key>"
                             "CFBundleIdentifier</key><string>io.kiv</string></dict></plist>";
                  },
                  false, std::nullopt, InfoPlistProblem::malformed},
        PlistCase{"xmlInternalSubset",
                  [] {
                      return "<?xml version=\"1.0\"?>\n<!DOCTYPE plist [<!ENTITY k \"kiv\">]>\n"
                             "<plist><dict><key>CFBundleIdentifier</key><string>&k;</string></dict></plist>";
                  },
                  false, std::nullopt, InfoPlistProblem::malformed},
        PlistCase{"xmlUnclosedComment",
                  [] {
                      return xmlProlog + "<plist><dict><key>CFBundleIdentifier</key><string>" + identifier +
                             "</string><!-- unclosed";
                  },
                  false, std::nullopt, InfoPlistProblem::malformed},
        PlistCase{"xmlMismatchedEndTag", [] { return xmlInfoPlist("<key>A</key><array></dict>"); }, false,
                  std::nullopt, InfoPlistProblem::malformed},
        // A NUL inside the identifier, which libplist's string getter asserts against: in XML the value
        // reads as empty (libplist refuses a "&#0;" reference outright), in a binary list the string
        // ends at the NUL.
        PlistCase{"xmlIdentifierHoldingANulByte",
                  [] {
                      return xmlProlog + "<plist><dict><key>CFBundleIdentifier</key><string>io.k" +
                             std::string(1, '\0') + "iv</string></dict></plist>";
                  },
                  true, ""},
        PlistCase{
            "xmlIdentifierHoldingANulReference",
            [] {
                return xmlProlog +
                       "<plist><dict><key>CFBundleIdentifier</key><string>io.k&#0;iv</string></dict></plist>";
            },
            true, std::nullopt, InfoPlistProblem::malformed},
        PlistCase{"binaryIdentifierHoldingANul",
                  [] {
                      BinaryList list;
                      const std::uint64_t key = list.string("CFBundleIdentifier");
                      const std::uint64_t value = list.string(std::string("io.k\0iv", 6));
                      return list.bytes(list.dict({{key, value}}));
                  },
                  true, "io.k"},
        // Within every limit but one byte larger than an Info.plist may be.
        PlistCase{"xmlOneBytePastTheSizeLimit",
                  [] {
                      std::string bytes = xmlInfoPlist("");
                      bytes.insert(bytes.size() - 9, infoPlistLimit + 1 - bytes.size(), ' ');
                      return bytes;
                  },
                  true, std::nullopt, InfoPlistProblem::tooLarge},
        // A root that is no dictionary.
        PlistCase{"xmlRootArray",
                  [] { return xmlProlog + "<plist><array><string>io.kiv</string></array></plist>"; }, true,
                  std::nullopt, InfoPlistProblem::notDictionary}),
    [](const auto& info) { return std::string(info.param.name); });

// The whole road of a hostile list: a bundle whose Info.plist is the shared-levels graph has no
// identifier, and the refusal is remembered like any other contents.
TEST(InfoPlistBundleTest, ABundleWithAHostileInfoPlistHasNoIdentifier) {
    TemporaryDirectory directory;
    const std::filesystem::path bundle = directory.path() / "Hostile.app";
    std::filesystem::create_directories(bundle / "Contents");
    BinaryList list;
    testsupport::writeWhole(bundle / "Contents" / "Info.plist",
                            binaryInfoPlist(list, [](BinaryList& list) { sharedLevels(list, 40, 2); }));

    EXPECT_FALSE(bundleInfo(bundle).has_value());
    EXPECT_FALSE(bundleInfo(bundle).has_value());

    writeInfoPlist(bundle, "io.kiv.test.mended", "Kiv", PlistFormat::binary);
    const std::optional<BundleInfo> mended = bundleInfo(bundle);
    ASSERT_TRUE(mended.has_value());
    EXPECT_EQ(mended->identifier, "io.kiv.test.mended");
}

// ---- What lies under the name ---------------------------------------------------------------------

// Each shape of file under Contents/Info.plist gives the problem that the platform's one sorting of
// read errors gives (a symbolic-link loop reads as missing, as it does for the runtime files).
struct FileShape {
    const char* name;
    std::function<void(const std::filesystem::path& file)> make;
    InfoPlistProblem problem;
};
void PrintTo(const FileShape& shape, std::ostream* out) {
    *out << shape.name;
}

class InfoPlistFileShapeTest : public ::testing::TestWithParam<FileShape> {};

TEST_P(InfoPlistFileShapeTest, GivesTheProblemOfTheSharedSorting) {
    TemporaryDirectory directory;
    const std::filesystem::path bundle = directory.path() / "Shaped.app";
    std::filesystem::create_directories(bundle / "Contents");
    GetParam().make(bundle / "Contents" / "Info.plist");
    EXPECT_EQ(bundleInfoReading(bundle), (InfoPlistReading{std::nullopt, GetParam().problem}));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, InfoPlistFileShapeTest,
    ::testing::Values(
        FileShape{"missing", [](const std::filesystem::path&) {}, InfoPlistProblem::missing},
        FileShape{"symbolicLinkLoop",
                  [](const std::filesystem::path& file) { std::filesystem::create_symlink(file, file); },
                  InfoPlistProblem::missing},
        FileShape{"directory",
                  [](const std::filesystem::path& file) { std::filesystem::create_directory(file); },
                  InfoPlistProblem::notRegularFile},
        FileShape{"fifo",
                  [](const std::filesystem::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
                  InfoPlistProblem::notRegularFile},
        FileShape{"overTheSizeLimit",
                  [](const std::filesystem::path& file) {
                      std::filesystem::resize_file((testsupport::writeWhole(file, ""), file),
                                                   infoPlistLimit + 1);
                  },
                  InfoPlistProblem::tooLarge}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
