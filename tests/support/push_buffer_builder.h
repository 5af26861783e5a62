// Builds NV2A push buffers, DMA objects and RAMHT entries for tests, from the
// command format the GPU reads:
//
//   method header        bits 2..12 method address, 13..15 subchannel,
//                        18..28 parameter count; bit 30 non-increasing
//   old jump             0x20000000 | target (target < 512 MB, 4-aligned)
//   jump                 target | 1
//   call                 target | 2
//   return               0x00020000
//
// Words are placed at byte offsets into the push buffer's DMA object; the
// cursor starts at the builder's origin and moves with each word, and at()
// moves it elsewhere (for the target of a jump or a subroutine). Nothing
// checks that a test's buffer makes sense: tests build broken ones on purpose.
//
//   PushBufferBuilder pb;
//   pb.method(0, 0x17FC, {5})               // one increasing method
//     .method_ni(0, 0x1818, {1, 2, 3})      // non-increasing
//     .call(0x800).at(0x800).method(0, 0x100, {0}).ret();
//   pb.write_to(ram + dma_address);
//   uint32_t put = pb.end();                // offset after the first run
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <vector>

namespace testing_support {

class PushBufferBuilder {
public:
    static constexpr uint32_t kReturn = 0x00020000;

    explicit PushBufferBuilder(uint32_t origin = 0) : cursor_(origin), origin_(origin) {}

    // Command words.
    static uint32_t header(uint32_t subchannel, uint32_t method, uint32_t count, bool non_increasing = false);
    static uint32_t jump_word(uint32_t target) { return (target & ~3u) | 1u; }
    static uint32_t old_jump_word(uint32_t target) { return 0x20000000u | (target & 0x1FFFFFFCu); }
    static uint32_t call_word(uint32_t target) { return (target & ~3u) | 2u; }

    // A header and its parameters (count = number of parameters).
    PushBufferBuilder& method(uint32_t subchannel, uint32_t method, std::initializer_list<uint32_t> params);
    PushBufferBuilder& method(uint32_t subchannel, uint32_t method, const std::vector<uint32_t>& params);
    PushBufferBuilder& method_ni(uint32_t subchannel, uint32_t method, std::initializer_list<uint32_t> params);
    PushBufferBuilder& method_ni(uint32_t subchannel, uint32_t method, const std::vector<uint32_t>& params);
    // A header alone, announcing count parameters that follow as data().
    PushBufferBuilder& header_only(uint32_t subchannel, uint32_t method, uint32_t count, bool non_increasing = false);
    PushBufferBuilder& data(uint32_t word);
    PushBufferBuilder& jump(uint32_t target) { return word(jump_word(target)); }
    PushBufferBuilder& old_jump(uint32_t target) { return word(old_jump_word(target)); }
    PushBufferBuilder& call(uint32_t target) { return word(call_word(target)); }
    PushBufferBuilder& ret() { return word(kReturn); }
    // Any word as it is (reserved commands, hand-made headers).
    PushBufferBuilder& word(uint32_t w);

    // Moves the cursor to a byte offset.
    PushBufferBuilder& at(uint32_t offset);
    // The byte offset of the next word.
    uint32_t cursor() const { return cursor_; }
    // The byte offset after the highest word placed (origin when empty).
    uint32_t end() const;
    // The word placed at an offset (0 when none).
    uint32_t word_at(uint32_t offset) const;
    size_t size() const { return words_.size(); }

    // Copies every word to dma_base + its offset.
    void write_to(uint8_t* dma_base) const;

private:
    uint32_t cursor_;
    uint32_t origin_;
    std::map<uint32_t, uint32_t> words_;
};

// DMA object in instance memory (PRAMIN): three words at instance_address.
struct DmaObject {
    uint32_t dma_class = 0x3D;  // in-memory DMA object
    uint32_t target = 0;        // bits 16..17 of word 0
    uint32_t address = 0;       // guest physical address of the object's start
    uint32_t limit = 0;         // word 1
};
void write_dma_object(uint8_t* pramin, uint32_t instance_address, const DmaObject& object);

// RAMHT: the table of object handles in PRAMIN. config is the PFIFO 0x210
// register value (bits 4..8 base in 4 KB units, bits 16..17 size code).
uint32_t ramht_config(uint32_t base_4k, uint32_t size_code);
// The slot index a handle hashes to in a channel.
uint32_t ramht_slot(uint32_t config, uint32_t channel, uint32_t handle);
// Writes the entry {handle, context} at the handle's slot; returns the PRAMIN
// offset of the entry.
uint32_t write_ramht_entry(uint8_t* pramin, uint32_t config, uint32_t channel, uint32_t handle, uint32_t context);
// A context word: instance address / 16 in bits 0..15, engine in 16..17,
// channel in 24..28.
uint32_t ramht_context(uint32_t instance_address, uint32_t engine, uint32_t channel);

}  // namespace testing_support
