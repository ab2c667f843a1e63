// A layer that paints the middle ninth of every canvas in one loud colour, so a
// screenshot or a rendered picture shows that plug-in overlays are drawn.

#include <memory>

#include "client/overlays/overlay_plugin.h"

namespace {

// Both draw methods pass their canvas to fill_middle and ignore the bounds and mouse state. The
// object holds no fields, so what it paints depends on the canvas alone.
class MarkerOverlay final : public telmora_plugins::OverlayIface {
public:
    const char* id() const override { return "com.telmora.test_marker"; }
    bool is_tool() const override { return false; }
    const char* name() const override { return "Marker"; }
    const char* description() const override { return "Fills the middle of each view"; }
    bool has_popup() const override { return false; }
    std::string unavailable_reason() const override { return {}; }
    bool deselect_on_knob_change() const override { return false; }
    std::vector<std::string> required_services() const override { return {}; }
    void provide_service(const std::string&, void*) override {}
    void start() override {}
    void show_popup() override {}
    void reload_config(const std::string&) override {}
    void save_config(const std::string&) override {}
    void draw_spec(const std::int32_t&, const telmora_plugins::PortalBounds&, telmora_plugins::MouseState*,
                   cv::Mat& canvas, telmora_plugins::PortalBounds*) override {
        fill_middle(canvas);
    }
    void draw_psd(const std::int32_t&, const telmora_plugins::PortalBounds&, telmora_plugins::MouseState*,
                  cv::Mat& canvas, telmora_plugins::PortalBounds*) override {
        fill_middle(canvas);
    }

private:
    static void fill_middle(cv::Mat& canvas) {
        const int x0 = canvas.cols / 3;
        const int y0 = canvas.rows / 3;
        // The size is the far edge minus the near edge, each rounded down on its own. With 101
        // columns, x0 is 33 and the far edge 202 / 3 = 67, giving a width of 34. A canvas one
        // pixel wide gives width 0, and nothing is painted.
        const cv::Rect middle(x0, y0, 2 * canvas.cols / 3 - x0, 2 * canvas.rows / 3 - y0);
        // Indexing with a rectangle gives a view that shares the canvas's pixels, so setTo writes
        // straight into the caller's image. The fourth value matters only if the canvas has four
        // channels.
        canvas(middle).setTo(cv::Scalar(250, 10, 240, 255));
    }
};

}  // namespace

// The viewer takes ownership.
extern "C" telmora_plugins::OverlayIface* createOverlayPlugin() { return std::make_unique<MarkerOverlay>().release(); }
