#pragma once
// Equal parts of pixel buffers for planes that are no whole number of 2 MiB pages (a level-0
// tile's power and mask take 5 MiB): a few parts share one buffer whose size is a whole
// number of large pages, so that every part lies on large pages. A part on small pages costs
// a page fault every 4 KiB at its first touch, which on virtual machines is far dearer than
// the large pages' few.

#include <cstddef>
#include <memory>

#include "server/pipeline/stage_support/pixel_buffer.h"

namespace telmora {

class PixelBufferParts {
public:
    struct Part {
        std::shared_ptr<PixelBuffer> buffer;  // shared with the buffer's other parts
        std::size_t offset = 0;               // where the part starts in the buffer
    };

    explicit PixelBufferParts(std::size_t partBytes);

    // A part of `partBytes` untouched (zeroed) bytes; raises std::bad_alloc when there is no memory.
    Part take();
    std::size_t partBytes() const { return partBytes_; }
    // How many parts one buffer holds: 1 when sharing would need too many parts.
    std::size_t partsPerBuffer() const { return partsPerBuffer_; }

private:
    std::size_t partBytes_;
    std::size_t partsPerBuffer_;
    std::shared_ptr<PixelBuffer> current_;
    std::size_t nextPart_ = 0;
};

}  // namespace telmora
