#include "client/portal/portal_images.h"

namespace telmora {

PortalImages::PortalImages() : spectrogram_channels(4), psd_channels(4) {}

void PortalImages::finish_psd_image() {
    if (psd_colours.empty()) {
        psd_picture.release();
        return;
    }
    cv::split(psd_colours, psd_channels.data());
    // The opaque alpha plane is kept from frame to frame; only a new size makes it anew.
    if (psd_channels[3].size() != psd_colours.size() || psd_channels[3].type() != CV_8UC1) {
        psd_channels[3] = cv::Mat(psd_colours.size(), CV_8UC1, cv::Scalar(255));
    }
    cv::merge(psd_channels, psd_picture);
}

}  // namespace telmora
