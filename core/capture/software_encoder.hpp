#pragma once
// The OpenH264 software encoder, loaded at run time. The library's own types stay in
// software_encoder.cpp: its headers clash with other H.264 headers.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "capture/convert.hpp"
#include "capture/h264_skip.hpp"
#include "capture/openh264_provision.hpp"
#include "capture/rate_guard.hpp"
#include "common/error.hpp"

namespace kestro::capture {

inline constexpr std::uint32_t kMaxLongSide = 3840;
inline constexpr std::uint32_t kMaxShortSide = 2160;

// How the library is set up. The defaults of each mode are the measured choice (see
// bench/capture); the benchmark varies the rest.
struct EncoderTuning {
  EncoderMode mode = EncoderMode::Screen;
  // Encoding threads, one slice each; 0: one per core, at most 4. for_mode chooses per mode.
  std::uint32_t threads = 1;
  bool frame_skip = false;
  bool scene_change_detect = true;
  // The library's rate control: true RC_BITRATE_MODE, false RC_QUALITY_MODE.
  bool bitrate_mode = false;
  int min_qp = 0;
  int max_qp = 51;

  // bits_per_pixel: the target's bits a pixel a frame (bits_per_pixel() below).
  static EncoderTuning for_mode(EncoderMode mode, double bits_per_pixel = 0.032);
};

double bits_per_pixel(std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::uint32_t kbps);

class SoftwareEncoder {
 public:
  // Provides and loads the library (contexts "loading OpenH264", "creating H.264 encoder").
  static Result<std::unique_ptr<SoftwareEncoder>> create(
      std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::uint32_t bitrate_kbps,
      const OpenH264Source& source, const std::atomic<bool>* stop,
      EncoderTuning tuning = EncoderTuning::for_mode(EncoderMode::Screen));
  ~SoftwareEncoder();
  SoftwareEncoder(const SoftwareEncoder&) = delete;
  SoftwareEncoder& operator=(const SoftwareEncoder&) = delete;

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint32_t fps() const { return fps_; }
  std::uint32_t bitrate_kbps() const { return bitrate_kbps_; }

  // The picture the next encode codes (the last one shown); refreshes encode it again.
  std::span<std::uint8_t> i420() { return pictures_[shown_].i420; }
  Result<void> convert(std::span<const std::uint8_t> frame, PixelOrder order) {
    auto done = convert_to_i420(frame, width_, height_, order, pictures_[shown_].i420);
    if (done) mark_converted(shown_, 0, height_);
    return done;
  }
  // Only rows [first_row, end_row) changed since the last conversion (the first converts all).
  // The frame must hold the whole screen as it is now.
  Result<void> convert(std::span<const std::uint8_t> frame, PixelOrder order, std::uint32_t first_row,
                       std::uint32_t end_row) {
    return convert_into(shown_, frame, order, first_row, end_row);
  }
  // The same into the other picture, which no encode reads, so it may run while one does;
  // show_next() then makes it the picture the next encode codes.
  Result<void> convert_next(std::span<const std::uint8_t> frame, PixelOrder order, std::uint32_t first_row,
                            std::uint32_t end_row) {
    return convert_into(1 - shown_, frame, order, first_row, end_row);
  }
  void show_next() { shown_ = 1 - shown_; }

  // Encodes the I420 buffer into one access unit (Annex B); empty when the library skips
  // the frame. Errors carry the context "encoding frame". The time stamp is the caller's
  // picture time; the library is given its own (one frame interval a frame).
  Result<std::vector<std::uint8_t>> encode(bool keyframe, std::uint64_t timestamp_ms);
  // The same into out (cleared first; its room reused, so a frame costs no allocation).
  Result<void> encode(bool keyframe, std::uint64_t timestamp_ms, std::vector<std::uint8_t>& out);
  // The unchanged picture again: encoded while the encoder still refines it, and once its
  // last picture came to a few bytes, a repeat that skips every macroblock, written without it.
  Result<std::vector<std::uint8_t>> repeat(std::uint64_t timestamp_ms);
  Result<void> repeat(std::uint64_t timestamp_ms, std::vector<std::uint8_t>& out);

  // Whether the last encoded sample was an IDR.
  bool last_was_idr() const { return last_idr_; }

  // Another setting of the library: it starts again with an IDR at the next encode; the
  // converted picture stays.
  void retune(const EncoderTuning& tuning);
  const EncoderTuning& tuning() const { return tuning_; }
  EncoderMode mode() const { return tuning_.mode; }

  // Changes the running encoder's target bitrate without a new key frame.
  Result<void> set_bitrate(std::uint32_t kbps);

  // The version of the loaded library ("2.3.1").
  const std::string& library_version() const { return version_; }

  struct Library;  // the loaded library (opaque here)

 private:
  SoftwareEncoder() = default;
  std::unique_ptr<Library> lib_;
  void* instance_ = nullptr;  // ISVCEncoder*
  bool initialised_ = false;
  std::uint32_t width_ = 0, height_ = 0, fps_ = 0, bitrate_kbps_ = 0;
  // Two pictures, so a frame is converted while the one before is encoded. Each remembers
  // the rows changed on the screen since it was last written.
  struct Picture {
    std::vector<std::uint8_t> i420;
    bool whole = false;  // holds a whole converted picture
    std::uint32_t stale_first = 0, stale_end = 0;
  };
  Result<void> convert_into(int picture, std::span<const std::uint8_t> frame, PixelOrder order, std::uint32_t first_row,
                            std::uint32_t end_row);
  void mark_converted(int picture, std::uint32_t first_row, std::uint32_t end_row);
  Picture pictures_[2];
  int shown_ = 0;
  std::string version_;
  SkipFrames skips_;
  bool refined_ = false;  // the last encoded picture was a few bytes
  bool last_idr_ = false;
  std::uint32_t slices_ = 1;
  std::uint64_t frames_ = 0;  // frames given to the library
  EncoderTuning tuning_;
};

// Loads the library at path, checks that its version is the headers' one; for a file
// of the data folder also that its SHA-256 is among the accepted digests.
Result<void> check_openh264_library(const std::filesystem::path& path, bool check_digest, const OpenH264Source& source,
                                    const std::atomic<bool>* stop);

}  // namespace kestro::capture
