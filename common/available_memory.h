#pragma once

namespace telmora {

// Physical memory currently available to programs, in units of 10^9 bytes;
// 0 when the system cannot tell (the memory-bounded stages then refuse to run).
double available_memory_gb();

}  // namespace telmora
