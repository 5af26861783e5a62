// Render lists.
#include "game/render_utilities/render_lists.h"

#include <bit>
#include <vector>

#include "guest/translated.h"

namespace game::render_utilities {
using namespace guest;

namespace {

constexpr uint32_t kLastSortMode = 4;
constexpr uint32_t kNoLayer = 7;
constexpr uint32_t kLayerDone = 5;

uint32_t root_slot(uint32_t layer, uint32_t mode) {
    return kRenderTreeRoots + 4 * (layer * kRenderSortModeCount + mode);
}

// The nodes whose left subtree is being drawn, innermost last. The walks keep
// them here rather than in guest or host frames; the first levels need no
// allocation.
class PendingNodes {
public:
    bool empty() const { return size_ == 0; }
    void push(uint32_t node) {
        if (size_ < kInline) {
            inline_[size_] = node;
        } else {
            more_.push_back(node);
        }
        ++size_;
    }
    uint32_t pop() {
        --size_;
        if (size_ < kInline) return inline_[size_];
        const uint32_t node = more_.back();
        more_.pop_back();
        return node;
    }

private:
    static constexpr size_t kInline = 64;
    uint32_t inline_[kInline];
    std::vector<uint32_t> more_;
    size_t size_ = 0;
};

// Calls a node's callback with its argument (read now, after the subtree
// before it has been drawn).
void call_node(GuestContext& c, uint32_t node, uint32_t ret_addr) {
    push32(c, ld32(node + kRenderNodeArgument));
    call_dispatch(c, ld32(node + kRenderNodeCallback), ret_addr);
    c.esp += 4;  // the argument
}

// In key order: the left subtree, the node, then the right subtree, the left
// spines kept in `pending`, each child word read when the walk reaches it.
void draw_subtree(GuestContext& c, uint32_t node, uint32_t ret_addr) {
    PendingNodes pending;
    for (;;) {
        while (node != 0) {
            pending.push(node);
            node = ld32(node + kRenderNodeLeft);
        }
        if (pending.empty()) return;
        const uint32_t n = pending.pop();
        call_node(c, n, ret_addr);
        node = ld32(n + kRenderNodeRight);
    }
}

// The game's pool: the node at the bump pointer while fewer than 768 are
// taken; 0 after.
uint32_t take_pool_node(uint32_t source) {
    const uint32_t next = ld32(kRenderNodeNext);
    if ((next - kRenderNodePool) / kRenderNodeSize > kRenderNodePoolCount - 1) return 0;
    // The three source words are read before any is stored, as a block move
    // would, without a library call for twelve bytes.
    const uint32_t argument = ld32(source + kRenderNodeArgument);
    const uint32_t callback = ld32(source + kRenderNodeCallback);
    const uint32_t key = ld32(source + kRenderNodeKey);
    st32(next + kRenderNodeArgument, argument);
    st32(next + kRenderNodeCallback, callback);
    st32(next + kRenderNodeKey, key);
    st32(next + kRenderNodeLeft, 0);
    st32(next + kRenderNodeRight, 0);
    st32(kRenderNodeNext, next + kRenderNodeSize);
    return next;
}

// Picks a when the mask is all ones, b when it is 0, without a branch: the
// side the source takes is as unpredictable as the keys.
inline uint32_t pick(uint32_t mask, uint32_t a, uint32_t b) { return b ^ ((a ^ b) & mask); }

// The empty child word below `node` where a source goes, descending by
// goes_left(node key). The walk is a chain of dependent guest reads: both
// child words are read with the key, so the next level's address waits only
// for the comparison, not for another read after it.
template <typename GoesLeft>
uint32_t descend(uint32_t node, GoesLeft goes_left) {
    for (;;) {
        const uint32_t key = ld32(node + kRenderNodeKey);
        const uint32_t left = ld32(node + kRenderNodeLeft);
        const uint32_t right = ld32(node + kRenderNodeRight);
        const uint32_t left_mask = 0u - static_cast<uint32_t>(goes_left(key));
        const uint32_t slot = node + kRenderNodeRight - ((kRenderNodeRight - kRenderNodeLeft) & left_mask);
        node = pick(left_mask, left, right);
        if (node == 0) return slot;
    }
}

}  // namespace

GUEST_FUNCTION(QueueRenderNode) {
    const uint32_t mode = c.eax;
    const uint32_t source = arg32(c, 1);
    const uint32_t slot = root_slot(c.ecx, mode);
    push32(c, mode);
    push32(c, source);
    push32(c, ld32(slot));
    call_dispatch(c, kInsertRenderNodeAddress, kQueueRenderNodeAddress);
    c.esp += 12;  // the arguments
    st32(slot, c.eax);
    ret(c);
}

// The game's routine recurses once per level and stores each returned child
// root back; every level above the new node stores the child it already had,
// so the descent stores only where the new node lands. The case is the same at
// every level, so an entry naming no comparison is taken at the first.
GUEST_FUNCTION(InsertRenderNode) {
    const uint32_t root = arg32(c, 1);
    const uint32_t source = arg32(c, 2);
    const uint32_t mode = arg32(c, 3);
    uint32_t slot = 0;  // the child word the new node goes into; 0 at the top
    if (root != 0) {
        const uint32_t key = ld32(source + kRenderNodeKey);
        if (mode > kLastSortMode) {
            slot = descend(root, [](uint32_t) { return true; });
        } else {
            // The mode's case, read once: the table is the game's code.
            const uint32_t target = ld32(kInsertRenderNodeCaseTable + 4 * mode);
            switch (target) {
                case kInsertCaseFloatAscending:
                    slot = descend(root, [key](uint32_t node_key) {
                        return std::bit_cast<float>(node_key) > std::bit_cast<float>(key);
                    });
                    break;
                case kInsertCaseFloatDescending:
                    slot = descend(root, [key](uint32_t node_key) {
                        return std::bit_cast<float>(key) > std::bit_cast<float>(node_key);
                    });
                    break;
                case kInsertCaseIntegerAscending:
                    slot = descend(root, [key](uint32_t node_key) {
                        return static_cast<int32_t>(key) < static_cast<int32_t>(node_key);
                    });
                    break;
                default:
                    // An entry naming no comparison: the routine continues there
                    // at its first level, with its arguments on the stack and
                    // EAX = the mode.
                    c.eax = mode;
                    return jump_dispatch(c, c.seh_ebp, target);
            }
        }
    }
    const uint32_t added = take_pool_node(source);
    if (slot == 0) {
        c.eax = added;
    } else {
        st32(slot, added);
        c.eax = root;
    }
    ret(c);
}

GUEST_FUNCTION(ResetRenderLists) {
    fill(kRenderTreeRoots, 0, 4 * kRenderLayerCount * kRenderSortModeCount);
    for (uint32_t layer = 0; layer < kRenderLayerCount; ++layer) st32(kRenderLayerProgress + 4 * layer, kLayerDone);
    st32(kRenderNodeNext, kRenderNodePool);
    st32(kRenderLayerDrawn, kNoLayer);
    ret(c);
}

GUEST_FUNCTION(DrawRenderLayer) {
    constexpr uint32_t r = kDrawRenderLayerAddress;
    const uint32_t layer = c.esi;
    const uint32_t progress = kRenderLayerProgress + 4 * layer;
    const uint32_t saved_layer = ld32(kRenderLayerDrawn);
    st32(kRenderLayerDrawn, layer);
    st32(progress, 0);
    for (uint32_t mode = ld32(progress); mode <= kLastSortMode; mode = ld32(progress)) {
        const uint32_t root = ld32(root_slot(layer, mode));
        if (root != 0) draw_subtree(c, root, r);
        st32(progress, ld32(progress) + 1);
    }
    st32(kRenderLayerDrawn, saved_layer);
    ret(c);
}

GUEST_FUNCTION(DrawRenderSubtree) {
    draw_subtree(c, arg32(c, 1), kDrawRenderSubtreeAddress);
    ret(c);
}

}  // namespace game::render_utilities
