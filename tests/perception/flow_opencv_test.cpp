// OpenCV's dense DIS flow (the system's python3-opencv) on the same ffmpeg
// pictures as an outside reference for the median motion and the zoom rate.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <vector>

#include "tests/core/test_support.h"
#include "tests/perception/flow_rig.h"

namespace media::perception {
namespace {

// The same pictures go through FlowRig and through a Python script running OpenCV, and the medians
// of both are compared. opencv_reference runs the script and parses its output, while
// analyse_pictures collects one FlowResult per picture. The engine reports fractions of the
// picture per second and the script pixels over kLag pictures, so each test converts units before
// comparing. Without the fixtures or a working script the tests skip.
constexpr uint32_t kOpencvWidth = 480;
constexpr uint32_t kOpencvHeight = 272;
constexpr int kLag = 3;  // the coarse grid's lag at 30 pictures per second

struct Reference {
  std::vector<double> dx, dy, rate;  // pixels over the lag; ln scale per picture
};

bool opencv_reference(const std::string& name, Reference* out) {
  const std::string fixture = std::string(VELIO_FIXTURE_DIR) + "/" + name;
  int status = 0;
  // The script's stderr is discarded so that warnings cannot mix with the numbers parsed below.
  const std::string text = media::test::run_command(std::string(VELIO_SYSTEM_PYTHON) + " " VELIO_SOURCE_DIR
                                                    "/tests/perception/flow_opencv_reference.py " + fixture + " " +
                                                    std::to_string(kOpencvWidth) + " " + std::to_string(kOpencvHeight) + " " +
                                                    std::to_string(kLag) + " 2>/dev/null",
                                                    &status);
  if (status != 0) return false;
  std::istringstream lines(text);
  int n;
  double dx, dy, rate;
  // Parsing stops at the first text that does not fit the four numbers; output without a single
  // full row counts as failure.
  while (lines >> n >> dx >> dy >> rate) {
    out->dx.push_back(dx);
    out->dy.push_back(dy);
    out->rate.push_back(rate);
  }
  return !out->dx.empty();
}

// Takes a copy because nth_element reorders it. The list must not be empty; an even count gives
// the upper middle, so {1, 2, 3, 4} yields 3.
double opencv_median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

std::vector<FlowResult> analyse_pictures(const std::vector<std::vector<uint8_t>>& pictures) {
  test::FlowRig rig;
  std::vector<FlowResult> results;
  if (!rig.init(kOpencvWidth, kOpencvHeight)) return results;
  for (size_t n = 0; n < pictures.size(); ++n)
    results.push_back(rig.feed(pictures[n], test::picture_time(static_cast<int>(n), 30.0)));
  return results;
}

TEST(FlowOpenCv, MedianPanAgreesWithDenseFlow) {
  const auto pictures = test::read_gray("flow_pan.gray", kOpencvWidth, kOpencvHeight);
  if (pictures.empty()) GTEST_SKIP() << "fixtures missing: run tests/fixtures/perception.sh " << VELIO_FIXTURE_DIR;
  Reference reference;
  if (!opencv_reference("flow_pan.gray", &reference)) GTEST_SKIP() << "python3-opencv is not installed";
  const auto results = analyse_pictures(pictures);
  std::vector<double> xs, ys;
  for (size_t n = kLag + 1; n < results.size(); ++n) {
    // From widths per second to pixels over the lag: -0.1875 x 480 / 30 x 3 = -9 pixels.
    xs.push_back(results[n].ego_x * kOpencvWidth / 30.0 * kLag);
    ys.push_back(results[n].ego_y * kOpencvHeight / 30.0 * kLag);
  }
  const double cv_x = opencv_median(reference.dx), cv_y = opencv_median(reference.dy);
  // The pan may be negative, and a tolerance must not be, hence fabs.
  EXPECT_NEAR(opencv_median(xs), cv_x, 0.1 * std::fabs(cv_x)) << "OpenCV " << cv_x;
  EXPECT_NEAR(opencv_median(ys), cv_y, 0.15 * std::fabs(cv_y)) << "OpenCV " << cv_y;
}

TEST(FlowOpenCv, TimeToContactAgreesWithTheZoomRateOfDenseFlow) {
  const auto pictures = test::read_gray("flow_zoom.gray", kOpencvWidth, kOpencvHeight);
  if (pictures.empty()) GTEST_SKIP() << "fixtures missing: run tests/fixtures/perception.sh " << VELIO_FIXTURE_DIR;
  Reference reference;
  if (!opencv_reference("flow_zoom.gray", &reference)) GTEST_SKIP() << "python3-opencv is not installed";
  const auto results = analyse_pictures(pictures);
  std::vector<double> ttc;
  for (const FlowResult& r : results)
    if (r.looming) ttc.push_back(r.time_to_contact);
  // The median below indexes into the list, so an empty one has to stop the test here.
  ASSERT_FALSE(ttc.empty());
  // The rate is ln scale per picture; times 30 it is per second. A zoom of 0.5 per second is 1/60
  // per picture, giving 2 s.
  const double cv_ttc = 1.0 / (opencv_median(reference.rate) * 30.0);
  EXPECT_NEAR(opencv_median(ttc), cv_ttc, 0.15 * cv_ttc) << "OpenCV " << cv_ttc;
}

}  // namespace
}  // namespace media::perception
