// An NV2A device for the pusher benchmarks: 16 MB of RAM, its own PRAMIN, the
// pusher's access bits on, one DMA object over the whole RAM at kDmaInstance
// and the pass run over [0, put) on demand.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "nv2a/device.h"
#include "nv2a/pusher.h"
#include "support/push_buffer_builder.h"

namespace bench_support {

struct PusherBenchDevice {
    static constexpr uint32_t kDmaInstance = 0x2000;

    std::vector<uint8_t> ram = std::vector<uint8_t>(16u << 20);
    std::vector<uint8_t> pramin = std::vector<uint8_t>(nv2a::kPraminSize);
    std::unique_ptr<NV2ADevice> dev = std::make_unique<NV2ADevice>();

    PusherBenchDevice() {
        Nv2aDeviceSetup setup;
        setup.ram = ram.data();
        setup.ram_size = ram.size();
        setup.ramin = pramin.data();
        nv2a_device_reset(dev.get(), setup);
        uint32_t* r = dev->pfifo.regs;
        r[pfifo::kPushAccess] = 1;
        r[pfifo::kDmaPush] = 1;
        r[pfifo::kPullAccess] = 1;
        r[pfifo::kDmaInstance] = kDmaInstance / 16;
        dev->kelvin.pgraph_regs[0x720] = 1;
        testing_support::write_dma_object(pramin.data(), kDmaInstance,
                                          testing_support::DmaObject{0x3D, 0, 0, uint32_t(ram.size() - 1)});
    }
    // Runs the pusher over [0, put) once.
    void run(uint32_t put) {
        std::lock_guard<std::mutex> lock(dev->pfifo.lock);
        uint32_t* r = dev->pfifo.regs;
        r[pfifo::kDmaGet] = 0;
        r[pfifo::kDmaState] = 0;
        r[pfifo::kDmaPut] = put;
        nv2a_pfifo_run_pass(dev.get());
    }
};

}  // namespace bench_support
