// The process's open-files limit. A server holds one descriptor per connection, and the
// soft limit that shells hand down (often 1,024) is far below what the hard limit allows.
#pragma once

#include <cstdint>

namespace talvor {

struct DescriptorLimit {
    uint64_t before = 0;  // the soft limit found
    uint64_t after = 0;   // the soft limit now
};

// Raises the soft limit to the hard limit; `after` equals `before` when nothing could change.
DescriptorLimit raise_descriptor_limit();

}  // namespace talvor
