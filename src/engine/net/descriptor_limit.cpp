/*
 * Asks for the hard limit as the new soft one, which POSIX lets an unprivileged process do.
 */
#include "engine/net/descriptor_limit.h"

#include <sys/resource.h>

namespace talvor {

DescriptorLimit raise_descriptor_limit() {
    DescriptorLimit out;
    rlimit limit{};
    // Both fields stay 0 if the limit can't be read.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return out;
    out.before = out.after = limit.rlim_cur;
    if (limit.rlim_cur >= limit.rlim_max) return out;
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) out.after = raised.rlim_cur;
    return out;
}

}  // namespace talvor
