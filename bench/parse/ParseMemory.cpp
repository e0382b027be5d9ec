// What reading one large Info.plist leaves in a process's resident set:
//
//   kiv_parse_memory BUNDLE...
//   kiv_parse_memory --write xml|binary IDENTIFIER FILE
//
// The second form writes an Info.plist of just under the 4 MiB limit, in the form asked for, naming
// IDENTIFIER and the executable "Kiv", with as many document types as fit (each of its own strings,
// so that the binary form has as many objects as the XML one has elements): the large lists that
// scripts/measure.sh has the guardian read.
//
// Reads each bundle's Contents/Info.plist through the platform's reader, the way the guardian's
// listing does, and prints the resident set before (quiet), at its highest while parsing (VmHWM,
// reset before each read where the kernel allows it) and after, in kB. Linked the way the guardian is,
// so that both map the same little. scripts/measure.sh runs it on 4 MiB lists in both forms.
//
// Exit status 0 when every bundle gave its identifier, 1 otherwise, 2 on a usage error.

#include "platform/linux/InfoPlist.hpp"
#include "tests/support/BinaryPropertyListBytes.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using testsupport::bigEndian;
using testsupport::counted;

// The value of `field` ("VmRSS:", "VmHWM:") in /proc/self/status, in kB; -1 when it can't be read.
long statusField(const char* field) {
    std::FILE* status = std::fopen("/proc/self/status", "re");
    if (status == nullptr) {
        return -1;
    }
    char line[256];
    long value = -1;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, field, std::strlen(field)) == 0) {
            value = std::strtol(line + std::strlen(field), nullptr, 10);
            break;
        }
    }
    (void)std::fclose(status);
    return value;
}

// Writing "5" to clear_refs resets VmHWM to the current RSS (Linux 4.0 and later).
void resetPeak() {
    const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        (void)!::write(fd, "5", 1);
        (void)::close(fd);
    }
}

// ---- Writing large lists ----------------------------------------------------------------------------

std::vector<std::string> documentType(std::size_t index) {
    const std::string n = std::to_string(index);
    return {"CFBundleTypeName",   "Kiv Document Format " + n, "CFBundleTypeRole",       "Editor " + n,
            "LSItemContentTypes", "io.kiv.format" + n,        "CFBundleTypeExtensions", "kv" + n,
            "NSDocumentClass",    "KivDocument" + n};
}

std::string xmlEscaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        out += c == '<' ? std::string("&lt;") : c == '&' ? std::string("&amp;") : std::string(1, c);
    }
    return out;
}

std::string xmlList(const std::string& identifier, std::size_t types) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                      "\t<key>CFBundleIdentifier</key><string>" +
                      xmlEscaped(identifier) +
                      "</string>\n\t<key>CFBundleExecutable</key><string>Kiv</string>\n"
                      "\t<key>CFBundleName</key><string>Kiv</string>\n"
                      "\t<key>CFBundleDocumentTypes</key>\n\t<array>\n";
    for (std::size_t type = 0; type < types; ++type) {
        const std::vector<std::string> pairs = documentType(type);
        out += "\t\t<dict>\n";
        for (std::size_t at = 0; at < pairs.size(); at += 2) {
            out += "\t\t\t<key>" + pairs[at] + "</key><string>" + xmlEscaped(pairs[at + 1]) + "</string>\n";
        }
        out += "\t\t</dict>\n";
    }
    return out + "\t</array>\n</dict>\n</plist>\n";
}

// The binary form: 4-byte references and offsets; every key and string an object of its own.
class BinaryWriter {
  public:
    std::uint64_t string(const std::string& text) { return add(counted(0x50, text.size()) + text); }
    std::uint64_t array(const std::vector<std::uint64_t>& items) {
        std::string bytes = counted(0xA0, items.size());
        for (std::uint64_t item : items) {
            bytes += bigEndian(item, 4);
        }
        return add(bytes);
    }
    std::uint64_t dict(const std::vector<std::string>& pairs) {
        std::vector<std::uint64_t> keys;
        std::vector<std::uint64_t> values;
        for (std::size_t at = 0; at < pairs.size(); at += 2) {
            keys.push_back(string(pairs[at]));
            values.push_back(string(pairs[at + 1]));
        }
        return dictOf(keys, values);
    }
    std::uint64_t dictOf(const std::vector<std::uint64_t>& keys, const std::vector<std::uint64_t>& values) {
        std::string bytes = counted(0xD0, keys.size());
        for (std::uint64_t key : keys) {
            bytes += bigEndian(key, 4);
        }
        for (std::uint64_t value : values) {
            bytes += bigEndian(value, 4);
        }
        return add(bytes);
    }
    std::string bytes(std::uint64_t top) const {
        std::string out = body_;
        const std::uint64_t table = out.size();
        for (std::uint64_t offset : offsets_) {
            out += bigEndian(offset, 4);
        }
        return out + std::string(6, '\0') + '\x04' + '\x04' + bigEndian(offsets_.size(), 8) +
               bigEndian(top, 8) + bigEndian(table, 8);
    }

  private:
    std::uint64_t add(const std::string& encoding) {
        offsets_.push_back(body_.size());
        body_ += encoding;
        return offsets_.size() - 1;
    }
    std::string body_ = "bplist00";
    std::vector<std::uint64_t> offsets_;
};

std::string binaryList(const std::string& identifier, std::size_t types) {
    BinaryWriter writer;
    std::vector<std::uint64_t> items;
    for (std::size_t type = 0; type < types; ++type) {
        items.push_back(writer.dict(documentType(type)));
    }
    const std::uint64_t array = writer.array(items);
    std::vector<std::uint64_t> keys;
    std::vector<std::uint64_t> values;
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"CFBundleIdentifier", identifier}, {"CFBundleExecutable", "Kiv"}, {"CFBundleName", "Kiv"}}) {
        keys.push_back(writer.string(key));
        values.push_back(writer.string(value));
    }
    keys.push_back(writer.string("CFBundleDocumentTypes"));
    values.push_back(array);
    return writer.bytes(writer.dictOf(keys, values));
}

// The list with the most document types that stays within the limit (a binary search on the count).
std::string largestList(bool binary, const std::string& identifier) {
    const auto make = [&](std::size_t types) {
        return binary ? binaryList(identifier, types) : xmlList(identifier, types);
    };
    std::size_t low = 1;
    std::size_t high = 200'000;
    while (low < high) {
        const std::size_t middle = (low + high + 1) / 2;
        if (make(middle).size() <= platform::linux_detail::infoPlistLimit) {
            low = middle;
        } else {
            high = middle - 1;
        }
    }
    return make(low);
}

int writeList(std::string_view form, const std::string& identifier, const char* file) {
    if (form != "xml" && form != "binary") {
        std::fputs("usage: kiv_parse_memory --write xml|binary IDENTIFIER FILE\n", stderr);
        return 2;
    }
    const std::string bytes = largestList(form == "binary", identifier);
    std::FILE* out = std::fopen(file, "we");
    if (out == nullptr) {
        std::perror(file);
        return 1;
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    if (std::fclose(out) != 0 || !written) {
        std::perror(file);
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string_view(argv[1]) == "--write") {
        return writeList(argv[2], argv[3], argv[4]);
    }
    if (argc < 2) {
        std::fputs("usage: kiv_parse_memory BUNDLE...\n", stderr);
        return 2;
    }
    int status = 0;
    for (int at = 1; at < argc; ++at) {
        resetPeak();
        const long quiet = statusField("VmRSS:");
        const platform::linux_detail::InfoPlistReading reading =
            platform::linux_detail::bundleInfoReading(argv[at]);
        const long peak = statusField("VmHWM:");
        const long after = statusField("VmRSS:");
        const bool read = reading.info && !reading.info->identifier.empty();
        std::printf("%s: quiet %ld kB, peak %ld kB, after %ld kB, %s\n", argv[at], quiet, peak, after,
                    read ? reading.info->identifier.c_str()
                         : std::string(platform::toString(*reading.problem)).c_str());
        if (!read) {
            status = 1;
        }
    }
    return status;
}
