#pragma once
// A path above the threshold that is the strongest of its neighbours (one column and one
// drift step either way): one window's raw material for its hits.

#include <cstdint>

namespace telmora {

struct PathCandidate {
    double snr = 0.0;
    std::int64_t start_column = 0;  // global column at the window's first row
    std::int64_t drift = 0;         // columns over the window's rows, signed
    // Between the steps and columns: first the peak of a parabola through the sums of the
    // paths one step slower and one faster, then the straight line refined on the power
    // itself (path_refinement.h). Columns at the first row; column c's middle is c.
    double fine_drift = 0.0;
    double fine_start = 0.0;
    double power_db = 0.0;          // mean power along the path
};

}  // namespace telmora
