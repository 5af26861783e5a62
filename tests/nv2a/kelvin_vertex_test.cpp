// Vertex data methods through the method dispatch: vertex array offsets and
// formats, the begin/end pair, draw-array range merging and the end/begin
// fusion, inline elements after ranges, the inline array, immediate-mode
// values with their per-vertex buffers, the batch capacities, and the
// elements skipped while the host Direct3D renderer presents.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "kelvin_method_fixture.h"
#include "nv2a/kelvin_families.h"
#include "nv2a/pusher.h"

namespace {

using kelvin_test::bits_of;
using kelvin_test::KelvinMethodTest;

class KelvinVertexTest : public KelvinMethodTest {
protected:
    void begin(uint32_t primitive = 5) { send1(0x17FC, primitive); }
    void end() { send1(0x17FC, 0); }
    // A draw-arrays word for start s, n vertices.
    static uint32_t range(uint32_t s, uint32_t n) { return ((n - 1) << 24) | s; }
    std::vector<std::pair<int32_t, int32_t>> ranges() const {
        std::vector<std::pair<int32_t, int32_t>> out;
        for (uint32_t i = 0; i < kelvin->draw_arrays_length; ++i)
            out.emplace_back(kelvin->draw_arrays_start[i], kelvin->draw_arrays_count[i]);
        return out;
    }
    std::vector<uint32_t> elements() const {
        return {kelvin->inline_elements, kelvin->inline_elements + kelvin->inline_elements_length};
    }
    std::vector<float> value(uint32_t attribute) const {
        const float* v = kelvin->vertex_attributes[attribute].inline_value;
        return {v[0], v[1], v[2], v[3]};
    }
    // Sends header words as one push-buffer run so the dispatcher sees what follows.
    int32_t dispatch_run(uint32_t method, std::vector<uint32_t> words, uint32_t count) {
        std::lock_guard<std::mutex> lock(kelvin->pgraph_lock);
        return pgraph_method(dev_.get(), 0, method, words[0], words.data(), count, uint32_t(words.size()), true);
    }
    static uint32_t header(uint32_t method, uint32_t count = 1) { return (count << 18) | method; }
};

TEST_F(KelvinVertexTest, DrawArraysMergeContiguousRanges) {
    begin();
    EXPECT_EQ(kelvin->draw_arrays_min_start, 0xFFFFFFFFu);
    send1(0x1810, range(0, 3));
    send1(0x1810, range(3, 5));
    EXPECT_EQ(ranges(), (std::vector<std::pair<int32_t, int32_t>>{{0, 8}}));
    send1(0x1810, range(20, 2));  // a gap: a new range
    send1(0x1810, 0xFF000010);     // 256 vertices from 16: before the others
    EXPECT_EQ(ranges(), (std::vector<std::pair<int32_t, int32_t>>{{0, 8}, {20, 2}, {16, 256}}));
    EXPECT_EQ(kelvin->draw_arrays_min_start, 0u);
    EXPECT_EQ(kelvin->draw_arrays_max_end, 272u);

    // The end hands the batch to the renderer, then the batch is empty.
    const uint32_t begin_ends = nv2a_frame_profile.current.counters[NV2A_PROF_BEGIN_ENDS];
    calls.clear();
    end();
    ASSERT_EQ(call_names(), std::vector<std::string>{"draw_end"});
    EXPECT_EQ(calls[0].value, 5u);
    EXPECT_EQ(calls[0].ranges, 3u);
    EXPECT_EQ(kelvin->primitive_mode, 0u);
    EXPECT_EQ(kelvin->draw_arrays_length, 0u);
    EXPECT_EQ(kelvin->draw_arrays_max_end, 0u);
    EXPECT_EQ(nv2a_frame_profile.current.counters[NV2A_PROF_BEGIN_ENDS], begin_ends + 1);
    // An end with nothing open only resets; a begin while one is open is ignored.
    end();
    EXPECT_EQ(call_names(), std::vector<std::string>{"draw_end"});
    begin(6);
    send1(0x1810, range(1, 1));
    begin(7);
    EXPECT_EQ(kelvin->primitive_mode, 6u);
    EXPECT_EQ(kelvin->draw_arrays_length, 1u);
    EXPECT_EQ(call_names(), (std::vector<std::string>{"draw_end", "draw_begin"}));
}

TEST_F(KelvinVertexTest, FusedEndBeginKeepsRangesApart) {
    begin(5);
    // Draw arrays, end, begin with the same primitive, draw arrays: one batch,
    // two ranges although the second starts where the first ends.
    const std::vector<uint32_t> run = {range(0, 3), header(0x17FC), 0, header(0x17FC), 5, header(0x1810), range(3, 5)};
    ASSERT_EQ(dispatch_run(0x1810, run, 1), 5);
    send1(0x1810, range(3, 5));
    EXPECT_EQ(ranges(), (std::vector<std::pair<int32_t, int32_t>>{{0, 3}, {3, 5}}));
    EXPECT_EQ(call_names(), std::vector<std::string>{"draw_begin"});
    // With another primitive the pair is not swallowed.
    const std::vector<uint32_t> other = {range(8, 1), header(0x17FC), 0, header(0x17FC), 6, header(0x1810), 0};
    EXPECT_EQ(dispatch_run(0x1810, other, 1), 1);
}

TEST_F(KelvinVertexTest, InlineElementsAfterRanges) {
    begin();
    send(0x1810, {range(0, 3)});
    send1(0x1810, range(10, 2));
    send1(0x1810, range(20, 2));
    calls.clear();
    // Three ranges, then an element word: the first two are drawn, the third
    // range's indices open the index list, then the word's two indices.
    send1(0x1800, 0x00050003);
    ASSERT_EQ(call_names(), std::vector<std::string>{"flush_draw"});
    EXPECT_EQ(calls[0].ranges, 2u);
    EXPECT_EQ(calls[0].starts, (std::vector<int32_t>{0, 10}));
    EXPECT_EQ(elements(), (std::vector<uint32_t>{20, 21, 3, 5}));
    EXPECT_EQ(kelvin->draw_arrays_length, 0u);
    // Draw arrays now joins the indexed draw.
    send1(0x1810, range(10, 2));
    EXPECT_EQ(kelvin->draw_arrays_length, 0u);
    EXPECT_EQ(elements(), (std::vector<uint32_t>{20, 21, 3, 5, 10, 11}));
    // A non-increasing header of 32-bit indices is taken in one call.
    EXPECT_EQ(send(0x1808, {0x12345678, 7, 8}, false), std::vector<uint64_t>{3});
    EXPECT_EQ(elements(), (std::vector<uint32_t>{20, 21, 3, 5, 10, 11, 0x12345678, 7, 8}));
    end();
    // One range only: no draw before the indices.
    begin();
    send1(0x1810, range(4, 2));
    calls.clear();
    send(0x1800, {0x00010000, 0x00030002}, false);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(elements(), (std::vector<uint32_t>{4, 5, 0, 1, 2, 3}));
    // An increasing header reaches 0x1800 once per word.
    EXPECT_EQ(send(0x1800, {0x00050004}), std::vector<uint64_t>{1});
}

TEST_F(KelvinVertexTest, ElementsAreSkippedWhileTheHostRendererPresents) {
    begin();
    send1(0x1810, range(0, 3));
    send1(0x1810, range(5, 1));
    pgraph_vk_set_external_presenter(true);
    calls.clear();
    EXPECT_EQ(send(0x1800, {1, 2, 3, 4}, false), std::vector<uint64_t>{4});
    EXPECT_EQ(send(0x1808, {1, 2}, false), std::vector<uint64_t>{2});
    pgraph_vk_set_external_presenter(false);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(kelvin->inline_elements_length, 0u);
    EXPECT_EQ(kelvin->draw_arrays_length, 2u);
}

TEST_F(KelvinVertexTest, InlineArrayWords) {
    begin();
    EXPECT_EQ(send(0x1818, {1, 2, 3, 4}, false), std::vector<uint64_t>{4});
    EXPECT_EQ(kelvin->inline_array_length, 4u);
    send1(0x1818, 5);
    ASSERT_EQ(kelvin->inline_array_length, 5u);
    EXPECT_EQ(kelvin->inline_array[4], 5u);
}

TEST_F(KelvinVertexTest, FullBatchesDropFurtherData) {
    begin();
    // Ranges: the 1250th is stored, further new ones are dropped (merging still works).
    kelvin->draw_arrays_length = kelvin_limits::kDrawArraysCapacity - 1;
    const uint64_t dropped = kelvin_batch_items_dropped();
    ::testing::internal::CaptureStderr();
    send1(0x1810, range(100, 2));
    send1(0x1810, range(200, 2));
    send1(0x1810, range(300, 2));
    send1(0x1810, range(102, 2));
    send1(0x1810, range(102, 2));
    EXPECT_EQ(kelvin->draw_arrays_length, kelvin_limits::kDrawArraysCapacity);
    EXPECT_EQ(kelvin->draw_arrays_start[kelvin_limits::kDrawArraysCapacity - 1], 100);
    EXPECT_EQ(kelvin->draw_arrays_count[kelvin_limits::kDrawArraysCapacity - 1], 4);
    EXPECT_EQ(kelvin_batch_items_dropped(), dropped + 3);
    // Inline array and elements stop at their capacity.
    kelvin->inline_array_length = kelvin_limits::kInlineCapacity - 1;
    send(0x1818, {0xA, 0xB, 0xC}, false);
    EXPECT_EQ(kelvin->inline_array_length, kelvin_limits::kInlineCapacity);
    EXPECT_EQ(kelvin->inline_array[kelvin_limits::kInlineCapacity - 1], 0xAu);
    kelvin->draw_arrays_length = 0;
    kelvin->inline_elements_length = kelvin_limits::kInlineCapacity - 1;
    send1(0x1800, 0x00020001);
    EXPECT_EQ(kelvin->inline_elements_length, kelvin_limits::kInlineCapacity);
    EXPECT_EQ(kelvin->inline_elements[kelvin_limits::kInlineCapacity - 1], 1u);
    // Immediate vertices.
    kelvin->inline_buffer_length = kelvin_limits::kInlineCapacity;
    send(0x1500, {0, 0, 0});
    EXPECT_EQ(kelvin->inline_buffer_length, kelvin_limits::kInlineCapacity);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(kelvin_batch_items_dropped(), dropped + 3 + 2 + 1 + 1);
    // Logged once per batch.
    size_t lines = 0;
    for (size_t at = log.find("batch full"); at != std::string::npos; at = log.find("batch full", at + 1)) ++lines;
    EXPECT_EQ(lines, 1u);
    kelvin->inline_buffer_length = 0;
    kelvin->inline_array_length = 0;
    kelvin->inline_elements_length = 0;
}

struct ImmediateCase {
    uint32_t method;
    std::vector<uint32_t> words;
    uint32_t attribute;
    std::vector<float> expected;  // from a preset of (9, 9, 9, 9)
};

TEST_F(KelvinVertexTest, ImmediateValuesConvertTheirWords) {
    const uint32_t one = bits_of(1.0f), two = bits_of(2.0f), three = bits_of(3.0f), four = bits_of(4.0f);
    const ImmediateCase cases[] = {
        {0x1500, {one, two, three}, 0, {1, 2, 3, 1}},
        {0x1518, {one, two, three, four}, 0, {1, 2, 3, 4}},
        {0x1530, {one, two, three}, 2, {1, 2, 3, 9}},
        {0x1540, {0x8000 | (32767u << 16), 0x00004000}, 2, {-1, 1, 16384.0f / 32767.0f, 0}},
        {0x1548, {0x00010000}, 2, {0, 1.0f / 32767.0f, 9, 9}},
        {0x1550, {one, two, three, four}, 3, {1, 2, 3, 4}},
        {0x1560, {one}, 3, {1, 9, 9, 1}},
        {0x156C, {0xFF804000}, 3, {0, 64.0f / 255.0f, 128.0f / 255.0f, 1}},
        {0x158C, {0x000000FF}, 4, {1, 0, 0, 0}},
        {0x1580, {one, two, three}, 4, {1, 2, 3, 1}},
        {0x1594, {two}, 9, {9, 2, 0, 1}},
        {0x15C0, {0xFFFE0003}, 10, {3, -2, 0, 1}},
        {0x15F0, {one, two, three, four}, 11, {1, 2, 3, 4}},
        {0x1630, {0x7FFF8000, 0x00050006}, 12, {-32768, 32767, 6, 5}},
        {0x1698, {three}, 5, {3, 3, 3, 3}},
        {0x169C, {three}, 1, {3, 0, 9, 1}},
        {0x16A0, {one, two}, 1, {1, 2, 0, 1}},
        {0x16B8, {three}, 1, {9, 9, 3, 1}},
        {0x16C0, {one, two, three, four}, 1, {1, 2, 3, 4}},
        // Per-attribute families: attribute i at 0x1880 + 8i, 0x1900 + 4i, ...
        {0x1888, {one, two}, 1, {1, 2, 0, 1}},
        {0x190C, {0x0002FFFF}, 3, {-1, 2, 0, 1}},
        {0x197C, {0x00FF0000}, 15, {0, 0, 1, 0}},
        {0x1998, {0x00020001, 0x00040003}, 3, {1, 2, 3, 4}},
        {0x1AF0, {one, two, three, four}, 15, {1, 2, 3, 4}},
    };
    for (const ImmediateCase& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "method 0x" << c.method);
        for (float& f : kelvin->vertex_attributes[c.attribute].inline_value) f = 9.0f;
        EXPECT_EQ(send(c.method, c.words), std::vector<uint64_t>{c.words.size()});
        const std::vector<float> got = value(c.attribute);
        for (int j = 0; j < 4; ++j) EXPECT_FLOAT_EQ(got[j], c.expected[j]) << j;
    }
}

TEST_F(KelvinVertexTest, ImmediateVerticesStoreChangedAttributesPerVertex) {
    begin(1);
    const uint32_t half = bits_of(0.5f), one = bits_of(1.0f);
    send1(0x1560, one);                      // diffuse set before any vertex
    send1(0x1580, half);                     // specular too
    send(0x1500, {0, 0, 0});                 // vertex 1 (0x1508 completes it)
    EXPECT_EQ(kelvin->inline_buffer_length, 1u);
    EXPECT_EQ(kelvin->vertex_attributes[3].inline_buffer_populated, 0);
    send(0x1560, {half, half, half});        // diffuse changes after a vertex
    EXPECT_EQ(kelvin->vertex_attributes[3].inline_buffer_populated, 1);
    send(0x1518, {one, one, one, one});      // vertex 2 (0x1524 completes it)
    send(0x1A00, {half, half, half, half});  // vertex 3 through the four-float position family
    ASSERT_EQ(kelvin->inline_buffer_length, 3u);
    const VertexAttribute& diffuse = kelvin->vertex_attributes[3];
    EXPECT_FLOAT_EQ(diffuse.inline_buffer[0][0], 1.0f);  // the value vertex 1 had
    EXPECT_FLOAT_EQ(diffuse.inline_buffer[1][0], 0.5f);
    EXPECT_FLOAT_EQ(diffuse.inline_buffer[2][2], 0.5f);
    // Position is stored per vertex once it changed after the first vertex.
    EXPECT_EQ(kelvin->vertex_attributes[0].inline_buffer_populated, 1);
    EXPECT_FLOAT_EQ(kelvin->vertex_attributes[0].inline_buffer[0][3], 1.0f);
    EXPECT_FLOAT_EQ(kelvin->vertex_attributes[0].inline_buffer[2][3], 0.5f);
    // Specular was set once before vertex 1 only: a single value, no buffer.
    EXPECT_EQ(kelvin->vertex_attributes[4].inline_buffer_populated, 0);
    // The end resets the count but leaves the populated flags to the renderer.
    end();
    EXPECT_EQ(kelvin->inline_buffer_length, 0u);
    EXPECT_EQ(kelvin->vertex_attributes[3].inline_buffer_populated, 1);
    // Only the completing words emit: 0x1884, 0x1900, 0x1940, 0x1984 for attribute 0.
    begin(1);
    send(0x1880, {one, one});
    send1(0x1900, 0);
    send1(0x1940, 0);
    send(0x1980, {0, 0});
    send1(0x1904, 0);  // attribute 1: no vertex
    EXPECT_EQ(kelvin->inline_buffer_length, 4u);
}

TEST_F(KelvinVertexTest, ArrayOffsetsAndFormats) {
    // An increasing run of offsets through the group.
    EXPECT_EQ(send(0x1758, {0x80001000, 0x00002000, 0x00000C30}), (std::vector<uint64_t>{2, 1}));
    EXPECT_EQ(kelvin->vertex_attributes[14].dma_select, 1);
    EXPECT_EQ(kelvin->vertex_attributes[14].offset, 0x1000u);
    EXPECT_EQ(kelvin->vertex_attributes[15].dma_select, 0);
    EXPECT_EQ(kelvin->vertex_attributes[15].offset, 0x2000u);
    struct Case {
        uint32_t attribute, word, format, count, stride, size;
        bool compressed;
    };
    const Case cases[] = {
        {3, 0x00001C62, 2, 6, 0x1C, 4, false}, {0, 0x00000C30, 0, 3, 0x0C, 1, false},
        {1, 0x00000821, 1, 2, 8, 2, false},    {2, 0x00000416, 6, 1, 4, 4, true},
        {4, 0x00000444, 4, 4, 4, 1, false},    {5, 0x00FFFF15, 5, 1, 0xFFFF, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attribute);
        send1(0x1760 + 4 * c.attribute, c.word);
        const VertexAttribute& a = kelvin->vertex_attributes[c.attribute];
        EXPECT_EQ(a.format, c.format);
        EXPECT_EQ(a.component_count, c.count);
        EXPECT_EQ(a.stride, c.stride);
        EXPECT_EQ(a.component_size, c.size);
        EXPECT_EQ(bool(kelvin->compressed_attributes & (1u << c.attribute)), c.compressed);
    }
    // Another format clears the packed bit; an undefined one keeps the size.
    send1(0x1768, 0x00000412);
    EXPECT_EQ(kelvin->compressed_attributes & 4u, 0u);
    ::testing::internal::CaptureStderr();
    send1(0x1768, 0x00000417);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("Unknown vertex type: 0x7"), std::string::npos);
    EXPECT_EQ(kelvin->vertex_attributes[2].component_size, 4u);
    EXPECT_EQ(kelvin->vertex_attributes[2].format, 7u);
}

}  // namespace
