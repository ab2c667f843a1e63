/*
 * Maps a view back onto a plane and keeps the dilated spectrum valid over the rectangle that view
 * samples. One function turns the display's corners into a rectangle clipped to the plane; the
 * other takes a rectangle and dilates whatever of it is not held yet. The state lives in
 * PlaneContent: the revision and kernel size of the last dilation, and the single rectangle whose
 * pixels are valid.
 */
#include "client/portal/plane_dilation.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

namespace telmora {

// Takes the bounding box of the four display corners mapped back by the inverse transform, so a
// rotated or flipped view is covered too. Corners between x 10.3 and 50.2 with margin 2 give
// columns 8 up to, not including, 53.
cv::Rect sampled_part(const cv::Mat& to_display, cv::Size display, cv::Size plane_size, int margin) {
    cv::Mat to_plane;
    cv::invertAffineTransform(to_display, to_plane);
    const std::vector<cv::Point2d> corners{{0.0, 0.0}, {static_cast<double>(display.width), 0.0},
                                           {0.0, static_cast<double>(display.height)},
                                           {static_cast<double>(display.width), static_cast<double>(display.height)}};
    std::vector<cv::Point2d> mapped;
    cv::transform(corners, mapped, to_plane);
    double left = mapped[0].x;
    double right = mapped[0].x;
    double top = mapped[0].y;
    double bottom = mapped[0].y;
    for (const cv::Point2d& p : mapped) {
        left = std::min(left, p.x);
        right = std::max(right, p.x);
        top = std::min(top, p.y);
        bottom = std::max(bottom, p.y);
    }
    const cv::Rect plane(cv::Point(0, 0), plane_size);
    // Bounds that are not finite have no defined conversion to int, so the whole plane counts as
    // sampled.
    if (!std::isfinite(left) || !std::isfinite(right) || !std::isfinite(top) || !std::isfinite(bottom)) return plane;
    // Clamped before the conversion to int, so that a far-away view cannot overflow it.
    auto clamp = [](double value, int limit) { return static_cast<int>(std::clamp(value, -1.0, limit + 1.0)); };
    // The clamp leaves one pixel beyond each edge, so a view off the plane still intersects to
    // nothing: on a plane 100 wide, 500 to 600 becomes 101 to 101.
    const int x0 = clamp(std::floor(left) - margin, plane_size.width);
    const int x1 = clamp(std::ceil(right) + margin, plane_size.width);
    const int y0 = clamp(std::floor(top) - margin, plane_size.height);
    const int y1 = clamp(std::ceil(bottom) + margin, plane_size.height);
    return cv::Rect(cv::Point(x0, y0), cv::Point(x1, y1)) & plane;
}

namespace {

void dilate_into(PlaneContent& content, const cv::Mat& kernel, const cv::Rect& part) {
    if (part.empty()) return;
    // A header onto the shared matrix: its size and type already match, so the dilation writes in
    // place.
    cv::Mat target = content.dilated_spectrum(part);
    cv::dilate(content.spectrum(part), target, kernel, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
               cv::morphologyDefaultBorderValue());
}

}  // namespace

void dilate_plane_part(PlaneContent& content, const cv::Mat& kernel, const cv::Rect& part) {
    // Kernels are compared by size only; two of equal size count as the same.
    const bool same_source = content.dilated_revision == content.revision &&
                             content.dilated_kernel == kernel.size() &&
                             content.dilated_spectrum.size() == content.spectrum.size();
    if (!same_source) {
        content.dilated_spectrum.create(content.spectrum.size(), CV_32FC1);
        content.dilated_revision = content.revision;
        content.dilated_kernel = kernel.size();
        // Pixels of the old source may remain in the matrix, so none of them may count as held.
        content.dilated_part = cv::Rect();
    }
    const cv::Rect held = content.dilated_part;
    // Also taken for the empty rectangle that sampled_part returns, which leaves the held part as
    // it is.
    if ((part & held) == part) return;
    if ((part & held).empty()) {
        // Nothing to grow from: the new part alone, so a jump does not dilate the gap.
        dilate_into(content, kernel, part);
        content.dilated_part = part;
        return;
    }
    // The union's rows above and below the held part, then its columns beside it.
    const cv::Rect grown = part | held;
    // The row strips span the full width and the side strips only the held rows, so no pixel is
    // dilated twice. Held 10 to 20 and part 15 to 25 on both axes leave a strip 15 wide and 5 high
    // below and one 5 wide and 10 high to the right; the other two are empty and skipped.
    const std::array<cv::Rect, 4> strips{
        cv::Rect(grown.x, grown.y, grown.width, held.y - grown.y),
        cv::Rect(grown.x, held.br().y, grown.width, grown.br().y - held.br().y),
        cv::Rect(grown.x, held.y, held.x - grown.x, held.height),
        cv::Rect(held.br().x, held.y, grown.br().x - held.br().x, held.height)};
    for (const cv::Rect& strip : strips) dilate_into(content, kernel, strip);
    content.dilated_part = grown;
}

}  // namespace telmora
