#pragma once
// Matrices whose large buffers sit on 2 MiB pages where the system offers them. A decoded
// tile is touched for the first time page by page; with small pages that costs one fault
// per 4 KiB, which on virtual machines rivals the arithmetic done on the tile.

#include <opencv2/core.hpp>

namespace telmora {

// Makes `m` allocate through huge pages from its next (re)allocation on; buffers below one
// huge page use the standard allocator's memory. `m` must not hold data yet.
void use_huge_pages(cv::Mat& m);

}  // namespace telmora
