// A monitor beyond the encoder's limit (Xvfb 5120x1440) ends capture with an error the
// session is told about, never a silent end of video.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <thread>

#include "capture/capture_thread.hpp"

namespace kestro::capture {
namespace {

TEST(CaptureLimit, TooLargeMonitorIsReported) {
  asio::io_context io;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto settings = std::make_shared<VideoSettings>(30, 4000);
  auto target = std::make_shared<CaptureTarget>(0, MonitorRect{}, Permissions{});
  auto channel = std::make_shared<EncodedFrameChannel>(io.get_executor(), kEncodedFrameChannelCapacity);
  CaptureOptions options;
  OpenH264Source source;
  source.data_dir = std::filesystem::temp_directory_path() / "kestro-capture-limit-test";
  options.openh264 = source;
  std::string reported;
  options.on_error = [&](const Error& e) { reported = e.to_string(); };
  testing::internal::CaptureStderr();
  std::thread thread(capture_thread_main, stop, settings, target, channel, VideoConfig{}, options);
  thread.join();  // ends by itself
  std::string log = testing::internal::GetCapturedStderr();
  const std::string error = "encoding frame: Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical";
  EXPECT_EQ(reported, error);
  EXPECT_NE(log.find("[agent] capture stopped: " + error + "\n"), std::string::npos) << log;
  EXPECT_FALSE(channel->is_open());
}

}  // namespace
}  // namespace kestro::capture
