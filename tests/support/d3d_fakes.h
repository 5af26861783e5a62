// Recorded fakes of the Direct3D entry points and the neighbouring routines
// the game's render utilities call, laid over a FakeRecorder.
//
// Every fake reads its arguments the way the entry point takes them (registers
// or stack), releases its stack arguments as the entry point does, leaves junk
// in EAX, ECX, EDX and XMM0..XMM7, and appends one record to one shared log in
// call order: its name, its arguments in the entry point's order, and the
// guest words the test asked to watch, as they were at the call (so a test
// sees whether a shadow or the library's array was written before the call).
//
//   FakeRecorder fakes(library_rows(game::render_utilities::register_functions));
//   D3dFakes d3d(fakes);
//   d3d.watch(kShadowWord);
//   ... run the code under test ...
//   EXPECT_EQ(d3d.texts(), (std::vector<std::string>{"SetRenderState_Simple 4035C 1"}));
//
// Results: CreateVertexShader writes the next handle of `vertex_shader_handles`
// (or fails with `create_vertex_shader_result`); the attributed-memory
// allocator hands out blocks from a region the test gives (0 when refused);
// CopyLightToDevice copies a LightTable slot; DrawModelWithMatrix and QueueDraw
// only record.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/fake_recorder.h"

namespace testing_support {

struct D3dCall {
    uint32_t address = 0;
    std::string name;
    std::vector<uint32_t> args;     // in the entry point's argument order
    std::vector<uint32_t> watched;  // the watched words at the call
    // "name a b ..." with the arguments in upper-case hex.
    std::string text() const;
};

class D3dFakes {
public:
    explicit D3dFakes(FakeRecorder& fakes);

    // Words recorded with every later call, in the order asked.
    void watch(uint32_t address, uint32_t count = 1);
    void unwatch() { watches_.clear(); }
    // Runs after the record of every call of that address (for example to
    // record a light the caller built).
    void on_call(uint32_t address, std::function<void(guest::GuestContext&, const D3dCall&)> fn);

    const std::vector<D3dCall>& calls() const { return calls_; }
    std::vector<std::string> texts() const;
    // The calls of one entry point.
    std::vector<D3dCall> calls_to(uint32_t address) const;
    void clear() { calls_.clear(); }

    FakeFunction& fake(uint32_t address) { return *fakes_.find(address); }

    // CreateVertexShader: EAX result (0 = success) and the handles written on
    // success, one per call (then the last one again).
    uint32_t create_vertex_shader_result = 0;
    std::vector<uint32_t> vertex_shader_handles = {0x00c00001};
    // Attributed memory: blocks from [base, base + size), aligned to 16; none
    // when refuse_alloc is set or the region is used up.
    void alloc_region(uint32_t base, uint32_t size);
    bool refuse_alloc = false;

private:
    struct Arg {
        bool stack;
        int index;  // stack argument number, or the Reg
    };
    void add(uint32_t address, const char* name, std::vector<Arg> args, uint32_t releases);
    void record(uint32_t address, const char* name, const std::vector<Arg>& args, guest::GuestContext& c, const FakeCall& k);

    FakeRecorder& fakes_;
    std::vector<D3dCall> calls_;
    std::vector<std::pair<uint32_t, uint32_t>> watches_;
    std::vector<std::pair<uint32_t, std::function<void(guest::GuestContext&, const D3dCall&)>>> hooks_;
    size_t handles_used_ = 0;
    uint32_t alloc_next_ = 0;
    uint32_t alloc_end_ = 0;
};

}  // namespace testing_support
