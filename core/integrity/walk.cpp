/*
 * Visits a folder tree with an explicit stack, reporting folders and regular files to a callback
 * and stacking the folders it agrees to enter. Each stacked frame points at a node whose parent
 * chain leads back to the start, which exposes a folder lying above itself. A set of device and
 * inode pairs covers the other case, a link into a folder already entered elsewhere. Both guards
 * need the identity of the link's target, so they apply only where its status could be read.
 */
#include "integrity/walk.h"

#include <cerrno>
#include <unordered_set>
#include <vector>

#include "platform/file.h"

namespace Integrity {
namespace {

struct Identity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    // Stays false when the status could not be read. Equality ignores it, so callers test it
    // first; otherwise two unread folders would match as 0 and 0.
    bool known = false;
    bool operator==(const Identity& o) const { return device == o.device && inode == o.inode; }
};

struct IdentityHash {
    std::size_t operator()(const Identity& id) const {
        // The shift keeps equal inode and device hashes from cancelling to zero under the XOR.
        return std::hash<std::uint64_t>()(id.inode) ^ (std::hash<std::uint64_t>()(id.device) << 1);
    }
};

// One entered folder; the parent chain answers whether a folder lies above another.
struct Node {
    Identity identity;
    // An index, not a pointer, because the node list may reallocate as it grows.
    std::size_t parent;
};
constexpr std::size_t kNoParent = static_cast<std::size_t>(-1);

struct Frame {
    std::filesystem::path path;
    std::string key;
    int depth;
    std::size_t node;
};

bool IsCancelled(const std::atomic<bool>* cancel) { return cancel && cancel->load(std::memory_order_relaxed); }

bool IsAncestor(const std::vector<Node>& nodes, std::size_t node, const Identity& identity) {
    // Begins with the folder being listed, so a link to that very folder is caught as well as one
    // further up.
    for (std::size_t at = node; at != kNoParent; at = nodes[at].parent) {
        if (nodes[at].identity.known && nodes[at].identity == identity) return true;
    }
    return false;
}

Identity IdentityOf(const platform::FileStatus& status) { return {status.device, status.inode, true}; }

}  // namespace

int WalkTree(const std::filesystem::path& start, const std::string& base_key, const std::atomic<bool>* cancel,
             const WalkCallback& on_entry, const WalkErrorCallback& on_error) {
    int unreadable = 0;
    std::uint64_t entries_seen = 0;
    auto fail = [&](const std::string& key) {
        ++unreadable;
        if (on_error) on_error(key);
    };

    std::vector<Node> nodes;
    std::unordered_set<Identity, IdentityHash> entered;
    platform::FileStatus start_status;
    Identity start_identity;
    // If this fails the walk still tries to list the start, only without an identity to compare
    // against.
    if (platform::StatPath(start, start_status) == 0) {
        start_identity = IdentityOf(start_status);
        entered.insert(start_identity);
    }
    nodes.push_back({start_identity, kNoParent});

    std::vector<Frame> stack;
    stack.push_back({start, base_key, 0, 0});
    std::vector<platform::DirEntry> listing;
    while (!stack.empty()) {
        // Moved out before the pop, since pushes further down reuse or reallocate the stack's
        // storage.
        Frame frame = std::move(stack.back());
        stack.pop_back();
        if (IsCancelled(cancel)) return unreadable;

        const int list_error = platform::ListFolder(frame.path, listing);
        if (list_error != 0 && listing.empty()) {
            if (list_error != EACCES && list_error != EPERM) fail(frame.key);
            continue;
        }
        for (const platform::DirEntry& dirent : listing) {
            if (++entries_seen % 256 == 0 && IsCancelled(cancel)) return unreadable;
            if (dirent.name.empty() || dirent.name == "." || dirent.name == "..") continue;

            WalkEntry entry;
            // Going through u8string makes the path decode the name as UTF-8 instead of the
            // platform's narrow encoding.
            entry.path = frame.path / std::filesystem::path(std::u8string(dirent.name.begin(), dirent.name.end()));
            entry.name = dirent.name;
            bool is_folder = dirent.is_directory;
            bool is_file = dirent.is_regular;
            Identity identity;
            // Links need the kind of their target and folders need an identity; plain files are
            // spared the extra call. A real folder whose status fails keeps its listed kind and is
            // still walked.
            if (dirent.is_symlink || dirent.is_directory) {
                platform::FileStatus status;
                if (platform::StatPath(entry.path, status) == 0) {
                    is_folder = status.is_directory;
                    is_file = status.is_regular;
                    identity = IdentityOf(status);
                } else if (dirent.is_symlink) {
                    continue;  // a broken link, or one whose target cannot be read
                }
            }
            std::string key = frame.key.empty() ? dirent.name : frame.key + "/" + dirent.name;
            if (is_folder) {
                // Asked before the loop guards, so a folder can be reported and yet not entered.
                if (!on_entry(entry, key, true)) continue;
                if (identity.known) {
                    // Never below itself; and a link never leads into a folder entered before.
                    if (IsAncestor(nodes, frame.node, identity)) continue;
                    if (dirent.is_symlink && entered.count(identity)) continue;
                }
                // The start has depth 0, so a folder at depth 47 is entered and one at 48 is
                // counted as a failure.
                if (frame.depth + 1 >= kWalkDepthLimit) {
                    fail(key);
                    continue;
                }
                // Recorded when stacked, not when listed, so a second link to the same folder in
                // this listing is already refused.
                if (identity.known) entered.insert(identity);
                nodes.push_back({identity, frame.node});
                stack.push_back({std::move(entry.path), std::move(key), frame.depth + 1, nodes.size() - 1});
            } else if (is_file) {
                on_entry(entry, key, false);
            }
        }
        if (list_error != 0) fail(frame.key);  // the listing broke off after some entries
    }
    return unreadable;
}

}  // namespace Integrity
