// Arbitrary bytes as a bundle's Info.plist, in either form, through the check of the list's shape and
// the parse that it guards. Beyond the sanitizers' findings (a stack overflow or a runaway allocation
// inside libplist among them), a crash is a list that passed the check and still made libplist build
// a tree deeper or larger than the limits: that is, a list on which the check and the parser disagree.

#include "platform/linux/InfoPlist.hpp"

#include <plist/plist.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using namespace platform::linux_detail;

// The depth (the root at 1) and the number of nodes of `root`, dictionary keys counted as nodes,
// walked without recursion and in time linear in the number of nodes.
std::pair<std::size_t, std::size_t> shapeOf(plist_t root) {
    std::size_t deepest = 0;
    std::size_t nodes = 0;
    std::vector<std::pair<plist_t, std::size_t>> pending{{root, 1}};
    while (!pending.empty()) {
        const auto [node, depth] = pending.back();
        pending.pop_back();
        ++nodes;
        deepest = std::max(deepest, depth);
        if (plist_get_node_type(node) == PLIST_ARRAY) {
            // The iterator steps from one item to the next; looking each item up by its index would
            // make the walk quadratic in an array's length.
            plist_array_iter iterator = nullptr;
            plist_array_new_iter(node, &iterator);
            for (;;) {
                plist_t item = nullptr;
                plist_array_next_item(node, iterator, &item);
                if (item == nullptr) {
                    break;
                }
                pending.emplace_back(item, depth + 1);
            }
            std::free(iterator);
        } else if (plist_get_node_type(node) == PLIST_DICT) {
            plist_dict_iter iterator = nullptr;
            plist_dict_new_iter(node, &iterator);
            for (;;) {
                // No copy of the key: libplist asserts on copying a key that holds a NUL.
                plist_t value = nullptr;
                plist_dict_next_item(node, iterator, nullptr, &value);
                if (value == nullptr) {
                    break;
                }
                ++nodes; // the key
                deepest = std::max(deepest, depth + 1);
                pending.emplace_back(value, depth + 1);
            }
            std::free(iterator);
        }
    }
    return {deepest, nodes};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > infoPlistLimit) {
        return -1; // such a file is never read: keep it out of the corpus
    }
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const bool withinLimits = propertyListWithinLimits(bytes);
    const auto info = parseInfoPlist(bytes);
    if (info && !withinLimits) {
        std::abort(); // parsed without passing the check
    }
    if (!withinLimits) {
        return 0;
    }
    // The same bytes given to the reader of their form directly, so that the tree can be measured
    // whatever its root is.
    const bool binary = bytes.substr(0, 8) == "bplist00";
    plist_t root = nullptr;
    if (binary) {
        plist_from_bin(bytes.data(), static_cast<std::uint32_t>(size), &root);
    } else {
        plist_from_xml(bytes.data(), static_cast<std::uint32_t>(size), &root);
    }
    if (root == nullptr) {
        return 0;
    }
    std::unique_ptr<void, void (*)(plist_t)> owner(root, plist_free);
    const auto [depth, nodes] = shapeOf(root);
    // An XML root may stand without the <plist> element around it, a level that the check allowed.
    const std::size_t depthAllowed = propertyListDepthLimit + (binary ? 0 : 1);
    // Nodes: one per XML element, one per binary reference walked (the top object included).
    const std::size_t nodesAllowed = binary ? propertyListReferenceLimit : propertyListObjectLimit;
    if (depth > depthAllowed || nodes > nodesAllowed) {
        std::abort();
    }
    return 0;
}
