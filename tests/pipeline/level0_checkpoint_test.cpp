// The stage-1 checkpoint record keeps its own copy of the batch it is given.

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "server/pipeline/level0/level0_checkpoint.h"

namespace telmora {
namespace {

TEST(Level0CheckpointInfo, KeepsItsOwnCopyOfTheBatch) {
    cv::Mat spectra(3, 4, CV_32FC1, cv::Scalar(7.0f));
    std::vector<cv::Mat> iq{cv::Mat(3, 4, CV_32FC2, cv::Scalar(1.0f, 2.0f)), cv::Mat(3, 4, CV_32FC2, cv::Scalar(3.0f, 4.0f))};
    const Level0CheckpointInfo info(false, 2, 40, 8, 17, false, 0.5, 123, PrecTime(1700000000, 0.25), 1.4e9, 3, spectra,
                                    iq);
    // The spectrum computation goes on overwriting its batch after the record is made.
    spectra.setTo(0);
    iq[0].setTo(cv::Scalar::all(0));
    ASSERT_EQ(info.spectra.size(), cv::Size(4, 3));
    EXPECT_EQ(cv::countNonZero(info.spectra != 7.0f), 0);
    ASSERT_EQ(info.iqSpectra.size(), 2u);
    EXPECT_EQ(info.iqSpectra[0].at<cv::Vec2f>(2, 3), cv::Vec2f(1.0f, 2.0f));
    EXPECT_EQ(info.iqSpectra[1].at<cv::Vec2f>(0, 0), cv::Vec2f(3.0f, 4.0f));
    EXPECT_EQ(info.currentTimeIndex, 17u);
    EXPECT_FALSE(info.passComplete);
    EXPECT_EQ(info.blockSampleOffset, 123u);
    EXPECT_EQ(info.fileIndex, 0u);
    EXPECT_EQ(info.blockIndex, 0u);
}

TEST(Level0CheckpointInfo, PassLevelRecordHasNoBatch) {
    const Level0CheckpointInfo info(false, 0, 40, 8, 17, true, 0.5, 0, PrecTime(), 0.0, 0);
    EXPECT_TRUE(info.spectra.empty());
    EXPECT_TRUE(info.iqSpectra.empty());
    EXPECT_TRUE(info.passComplete);
}

}  // namespace
}  // namespace telmora
