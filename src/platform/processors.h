#pragma once
// How many processors this process may run on right now: its affinity mask,
// which a launcher or `taskset` may have narrowed below what the machine has.
// Never 0; 1 when it cannot be told.
namespace platform {

unsigned usableProcessors();

}  // namespace platform
