// Helpers of the Kelvin method families that other code (renderers, tests)
// reaches: the specular exponent of the lighting methods and the counts of
// data the vertex and semaphore methods had to drop.
#pragma once

#include <cstdint>

// The specular exponent the renderers light with, from the six specular
// parameters of a material (the last two do not take part). Single precision
// throughout.
float kelvin_specular_power(const float params[6]);

// Semaphore releases whose word lay outside its DMA object or mapped RAM.
uint32_t kelvin_semaphores_dropped();

// Vertex data dropped because a batch was full (ranges, indices, inline-array
// words or immediate vertices), counted per dropped item.
uint64_t kelvin_batch_items_dropped();
