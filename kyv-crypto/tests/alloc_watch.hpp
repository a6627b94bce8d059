// Watches 32-byte key blocks in this test program: it replaces malloc and
// free, records the 32-byte blocks that the plug-in allocates and any block
// named with watch(), and notes for each whether its bytes were all zero when
// it was freed. Not available under the address or thread sanitizer, which
// own malloc.
#pragma once

#include <cstdint>
#include <vector>

namespace alloc_watch {

bool available();

struct Block {
    const void* ptr;
    bool from_plugin;  // allocated by code of libkyv_crypto.so
    bool freed;
    bool zero_at_free;  // all 32 bytes were zero when it was freed
    int alloc_order;
    int free_order;
};

// Starts recording (clearing earlier records); the plug-in must be loaded.
void start();
void stop();
// Records a block allocated by the test itself.
void watch(const void* ptr);
std::vector<Block> blocks();

}  // namespace alloc_watch
