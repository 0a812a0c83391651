#pragma once
// How many CPUs this process may use: the count the event loops, the blocking pool and the
// per-loop shares of bounded resources are sized from.

namespace quorvo {

// The number of CPUs this process may run on (its affinity mask), at least 1.
[[nodiscard]] unsigned usableCpuCount();

}  // namespace quorvo
