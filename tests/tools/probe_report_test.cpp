// The probe's summary figures and its PGM picture file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tools/probe_cli.h"

namespace remote {
namespace {

// An empty input gives count 0; its percentile and max fields are not checked here.
TEST(LatencySummary, PercentilesByIndex) {
    LatencySummary none = summarize_latency({});
    EXPECT_EQ(none.count, 0u);

    LatencySummary one = summarize_latency({7.5});
    EXPECT_EQ(one.count, 1u);
    EXPECT_EQ(one.p50, 7.5);
    EXPECT_EQ(one.p95, 7.5);
    EXPECT_EQ(one.max, 7.5);

    // Sorted this is {3, 9}: both floor(1 * 0.5) and floor(1 * 0.95) are index 0, so p50 and p95
    // are 3 and max is the last element, 9.
    LatencySummary two = summarize_latency({9.0, 3.0});
    EXPECT_EQ(two.p50, 3.0);
    EXPECT_EQ(two.p95, 3.0);
    EXPECT_EQ(two.max, 9.0);

    std::vector<double> twenty;
    for (int i = 20; i >= 1; --i) twenty.push_back(i);  // 20 .. 1, unsorted for the summary
    LatencySummary s = summarize_latency(twenty);
    EXPECT_EQ(s.count, 20u);
    EXPECT_EQ(s.p50, 10.0);  // index floor(19 * 0.5) = 9
    EXPECT_EQ(s.p95, 19.0);  // index floor(19 * 0.95) = 18
    EXPECT_EQ(s.max, 20.0);
}

TEST(PgmFile, RowsHoldExactlyTheWidthWhateverTheStride) {
    test::TempDir dir;
    const int width = 5, height = 3, stride = 8;
    // A stride of 8 over a width of 5 leaves 3 padding bytes per row, which must not reach the
    // file.
    std::vector<uint8_t> luma(static_cast<size_t>(stride) * height, 0xEE);  // padding bytes are 0xEE
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) luma[static_cast<size_t>(y) * stride + x] = static_cast<uint8_t>(y * 10 + x);
    std::string error;
    ASSERT_TRUE(write_pgm(dir.file("a.pgm"), luma.data(), stride, width, height, error)) << error;
    // Binary greymap header (width, height, maxval 255), then exactly 5 * 3 = 15 pixel bytes, row
    // by row.
    std::string expected = "P5\n5 3\n255\n";
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) expected.push_back(static_cast<char>(y * 10 + x));
    EXPECT_EQ(test::read_file(dir.file("a.pgm")), expected);
}

TEST(PgmFile, FailuresAreReported) {
    test::TempDir dir;
    std::vector<uint8_t> luma(64, 1);
    std::string error;
    // The folder "missing" does not exist, so the file cannot be created; the message must name
    // the path.
    EXPECT_FALSE(write_pgm(dir.file("missing/a.pgm"), luma.data(), 8, 8, 8, error));
    EXPECT_NE(error.find("missing/a.pgm"), std::string::npos) << error;

    // A full device: the data does not fit; the device itself stays.
    error.clear();
    // /dev/full can be opened, but every write to it fails; the stat below shows the failed write
    // left the path in place.
    EXPECT_FALSE(write_pgm("/dev/full", luma.data(), 8, 8, 8, error));
    EXPECT_FALSE(error.empty());
    struct stat st {};
    EXPECT_EQ(stat("/dev/full", &st), 0);
}

}  // namespace
}  // namespace remote
