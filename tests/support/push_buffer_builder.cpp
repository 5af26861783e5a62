#include "support/push_buffer_builder.h"

#include <cstring>

namespace testing_support {

uint32_t PushBufferBuilder::header(uint32_t subchannel, uint32_t method, uint32_t count, bool non_increasing) {
    return (non_increasing ? 0x40000000u : 0u) | ((count & 0x7FFu) << 18) | ((subchannel & 7u) << 13) |
           (method & 0x1FFCu);
}

PushBufferBuilder& PushBufferBuilder::method(uint32_t subchannel, uint32_t m, std::initializer_list<uint32_t> params) {
    return method(subchannel, m, std::vector<uint32_t>(params));
}

PushBufferBuilder& PushBufferBuilder::method(uint32_t subchannel, uint32_t m, const std::vector<uint32_t>& params) {
    word(header(subchannel, m, static_cast<uint32_t>(params.size()), false));
    for (uint32_t p : params) word(p);
    return *this;
}

PushBufferBuilder& PushBufferBuilder::method_ni(uint32_t subchannel, uint32_t m,
                                                std::initializer_list<uint32_t> params) {
    return method_ni(subchannel, m, std::vector<uint32_t>(params));
}

PushBufferBuilder& PushBufferBuilder::method_ni(uint32_t subchannel, uint32_t m,
                                                const std::vector<uint32_t>& params) {
    word(header(subchannel, m, static_cast<uint32_t>(params.size()), true));
    for (uint32_t p : params) word(p);
    return *this;
}

PushBufferBuilder& PushBufferBuilder::header_only(uint32_t subchannel, uint32_t m, uint32_t count,
                                                  bool non_increasing) {
    return word(header(subchannel, m, count, non_increasing));
}

PushBufferBuilder& PushBufferBuilder::data(uint32_t w) { return word(w); }

PushBufferBuilder& PushBufferBuilder::word(uint32_t w) {
    words_[cursor_] = w;
    cursor_ += 4;
    return *this;
}

PushBufferBuilder& PushBufferBuilder::at(uint32_t offset) {
    cursor_ = offset;
    return *this;
}

uint32_t PushBufferBuilder::end() const { return words_.empty() ? origin_ : words_.rbegin()->first + 4; }

uint32_t PushBufferBuilder::word_at(uint32_t offset) const {
    auto it = words_.find(offset);
    return it == words_.end() ? 0 : it->second;
}

void PushBufferBuilder::write_to(uint8_t* dma_base) const {
    for (const auto& [offset, w] : words_) std::memcpy(dma_base + offset, &w, 4);
}

namespace {
void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
}  // namespace

void write_dma_object(uint8_t* pramin, uint32_t instance_address, const DmaObject& object) {
    put32(pramin + instance_address, (object.dma_class & 0xFFFu) | ((object.target & 3u) << 16) | (object.address << 20));
    put32(pramin + instance_address + 4, object.limit);
    put32(pramin + instance_address + 8, (object.address & 0xFFFFF000u) | 0x3u);  // page address, present + writable
}

uint32_t ramht_config(uint32_t base_4k, uint32_t size_code) {
    return ((base_4k & 0x1Fu) << 4) | ((size_code & 3u) << 16);
}

uint32_t ramht_slot(uint32_t config, uint32_t channel, uint32_t handle) {
    const uint32_t s = (config >> 16) & 3u;
    const uint32_t bits = 11 + s;
    uint32_t h = 0;
    for (uint32_t rest = handle; rest != 0; rest >>= bits) h ^= rest & ((1u << bits) - 1u);
    return h ^ ((channel & 0x1Fu) << (s + 7));
}

uint32_t write_ramht_entry(uint8_t* pramin, uint32_t config, uint32_t channel, uint32_t handle, uint32_t context) {
    const uint32_t base = ((config >> 4) & 0x1Fu) * 4096u;
    const uint32_t offset = base + ramht_slot(config, channel, handle) * 8u;
    put32(pramin + offset, handle);
    put32(pramin + offset + 4, context);
    return offset;
}

uint32_t ramht_context(uint32_t instance_address, uint32_t engine, uint32_t channel) {
    return ((instance_address >> 4) & 0xFFFFu) | ((engine & 3u) << 16) | ((channel & 0x1Fu) << 24);
}

}  // namespace testing_support
