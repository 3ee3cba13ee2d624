#include "capture/software_encoder.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>

#include "common/log.hpp"

// The only translation unit with the library's API header.
#include <wels/codec_api.h>
#include <wels/codec_ver.h>

namespace kestro::capture {
namespace fs = std::filesystem;

namespace {

std::uint32_t default_threads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<std::uint32_t>(cores, 1, 4);
}

}  // namespace

EncoderTuning EncoderTuning::for_mode(EncoderMode mode, double bits_per_pixel) {
  EncoderTuning t;
  t.mode = mode;
  // The screen-content mode's 17-21 ms a 1080p frame of scroll or drag held 60 fps to 45-50
  // shown; a slice a core takes it to 16 ms and 55 shown (bench/video). The motion mode codes
  // such frames in 7-10 ms on one thread, and its slices cost bits the rate guard then holds
  // back, so it keeps one.
  if (mode == EncoderMode::Screen) t.threads = 0;
  if (mode == EncoderMode::Motion) {
    // Measured on a detailed 1080p page moving diagonally at 4 Mbit/s and 60 fps (0.032 bits
    // a pixel a frame): scene-change detection made an IDR of every frame that followed a
    // held-back one (0 IDRs without it), and a quantiser floor of 40 keeps frames small enough
    // for 40 frames a second (1.7 with no floor, 24 at 34). Six steps of the quantiser halve
    // a frame, so the floor moves by six for each halving or doubling of the bits at hand.
    t.scene_change_detect = false;
    const double steps = bits_per_pixel > 0 ? 6 * std::log2(0.032 / bits_per_pixel) : 0;
    t.min_qp = std::clamp(static_cast<int>(std::lround(40 + steps)), 30, 48);
  }
  return t;
}

double bits_per_pixel(std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::uint32_t kbps) {
  const double pixels = double(std::max<std::uint32_t>(width, 1)) * std::max<std::uint32_t>(height, 1);
  return kbps * 1000.0 / (pixels * std::max<std::uint32_t>(fps, 1));
}

struct SoftwareEncoder::Library {
  void* handle = nullptr;
  int (*create)(ISVCEncoder**) = nullptr;
  void (*destroy)(ISVCEncoder*) = nullptr;
  void (*version)(OpenH264Version*) = nullptr;
  ~Library() {
    if (handle) dlclose(handle);
  }
};

static Result<std::unique_ptr<SoftwareEncoder::Library>> open_library(const fs::path& path, bool check_digest,
                                                                      const OpenH264Source& source,
                                                                      const std::atomic<bool>* stop,
                                                                      std::string* version_out) {
  if (check_digest) {
    auto digest = sha256_file(path, stop);
    if (!digest) return fail(std::move(digest.error()));
    if (std::find(source.sha256.begin(), source.sha256.end(), *digest) == source.sha256.end()) {
      return fail(fmt::format("{} has SHA-256 {}, which is not among the published digests", path.string(), *digest));
    }
  }
  auto lib = std::make_unique<SoftwareEncoder::Library>();
  lib->handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib->handle) {
    const char* why = dlerror();
    return fail(why ? why : "dlopen failed");
  }
  lib->create = reinterpret_cast<int (*)(ISVCEncoder**)>(dlsym(lib->handle, "WelsCreateSVCEncoder"));
  lib->destroy = reinterpret_cast<void (*)(ISVCEncoder*)>(dlsym(lib->handle, "WelsDestroySVCEncoder"));
  lib->version = reinterpret_cast<void (*)(OpenH264Version*)>(dlsym(lib->handle, "WelsGetCodecVersionEx"));
  if (!lib->create || !lib->destroy || !lib->version)
    return fail(fmt::format("{} lacks the encoder functions", path.string()));
  OpenH264Version v{};
  lib->version(&v);
  if (v.uMajor != OPENH264_MAJOR || v.uMinor != OPENH264_MINOR || v.uRevision != OPENH264_REVISION) {
    return fail(fmt::format("{} is OpenH264 {}.{}.{}, built against {}", path.string(), v.uMajor, v.uMinor, v.uRevision,
                            openh264_version()));
  }
  if (version_out) *version_out = fmt::format("{}.{}.{}", v.uMajor, v.uMinor, v.uRevision);
  return lib;
}

Result<void> check_openh264_library(const fs::path& path, bool check_digest, const OpenH264Source& source,
                                    const std::atomic<bool>* stop) {
  auto lib = open_library(path, check_digest, source, stop, nullptr);
  if (!lib) return fail(std::move(lib.error()));
  return {};
}

Result<std::unique_ptr<SoftwareEncoder>> SoftwareEncoder::create(std::uint32_t width, std::uint32_t height,
                                                                 std::uint32_t fps, std::uint32_t bitrate_kbps,
                                                                 const OpenH264Source& source,
                                                                 const std::atomic<bool>* stop, EncoderTuning tuning) {
  fs::path path = trusted_system_openh264(source);
  bool provisioned = path.empty();
  if (provisioned && source.sha256.empty()) {
    // A download could never pass the digest check, so none is made.
    static std::once_flag explained;
    std::call_once(explained, [] {
      agent_log(
          "no video: OpenH264 is missing. Install the distribution's libopenh264-7 package; the "
          "publisher's {} build can't be downloaded instead, because no SHA-256 digests are "
          "published for it",
          openh264_file_name());
    });
    return fail(Error("OpenH264 is not installed (the libopenh264-7 package)").context("loading OpenH264"));
  }
  if (provisioned) {
    auto ensured = ensure_openh264(source, stop);
    if (!ensured) return fail(std::move(ensured.error()));
    path = *ensured;
  }
  std::unique_ptr<SoftwareEncoder> enc(new SoftwareEncoder());
  auto lib = open_library(path, provisioned, source, stop, &enc->version_);
  if (!lib) return fail(std::move(lib.error()).context("loading OpenH264"));
  enc->lib_ = std::move(*lib);
  ISVCEncoder* instance = nullptr;
  if (enc->lib_->create(&instance) != 0 || !instance) {
    return fail(Error("WelsCreateSVCEncoder failed").context("creating H.264 encoder"));
  }
  enc->instance_ = instance;
  enc->width_ = width;
  enc->height_ = height;
  enc->fps_ = std::max<std::uint32_t>(fps, 1);
  enc->bitrate_kbps_ = bitrate_kbps;
  enc->tuning_ = tuning;
  for (Picture& picture : enc->pictures_) picture.i420.assign(std::size_t{width} * height * 3 / 2, 0);
  return enc;
}

Result<void> SoftwareEncoder::convert_into(int picture, std::span<const std::uint8_t> frame, PixelOrder order,
                                           std::uint32_t first_row, std::uint32_t end_row) {
  Picture& p = pictures_[picture];
  // What changed since this picture was last written, as well as what changed now.
  std::uint32_t first = first_row, end = end_row;
  if (!p.whole) {
    first = 0, end = height_;
  } else if (p.stale_first < p.stale_end) {
    first = first < end ? std::min(first, p.stale_first) : p.stale_first;
    end = std::max(end, p.stale_end);
  }
  auto done = convert_rows_to_i420(frame, width_, height_, order, p.i420, first, end);
  if (done) mark_converted(picture, first_row, end_row);
  return done;
}

void SoftwareEncoder::mark_converted(int picture, std::uint32_t first_row, std::uint32_t end_row) {
  Picture& p = pictures_[picture];
  p.whole = true;
  p.stale_first = p.stale_end = 0;
  if (first_row >= end_row) return;
  Picture& other = pictures_[1 - picture];
  if (other.stale_first < other.stale_end) {
    other.stale_first = std::min(other.stale_first, first_row);
    other.stale_end = std::max(other.stale_end, end_row);
  } else {
    other.stale_first = first_row;
    other.stale_end = end_row;
  }
}

SoftwareEncoder::~SoftwareEncoder() {
  if (instance_) {
    auto* e = static_cast<ISVCEncoder*>(instance_);
    if (initialised_) e->Uninitialize();
    lib_->destroy(e);
  }
}

Result<std::vector<std::uint8_t>> SoftwareEncoder::encode(bool keyframe, std::uint64_t timestamp_ms) {
  std::vector<std::uint8_t> out;
  if (auto done = encode(keyframe, timestamp_ms, out); !done) return fail(std::move(done.error()));
  return out;
}

Result<void> SoftwareEncoder::encode(bool keyframe, std::uint64_t, std::vector<std::uint8_t>& out) {
  out.clear();
  auto* e = static_cast<ISVCEncoder*>(instance_);
  if (!initialised_) {
    std::uint32_t long_side = std::max(width_, height_), short_side = std::min(width_, height_);
    if (long_side > kMaxLongSide || short_side > kMaxShortSide) {
      return fail(Error("Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical").context("encoding frame"));
    }
    int trace = WELS_LOG_QUIET;
    e->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);  // also quiets the parameter check
    SEncParamExt p;
    e->GetDefaultParams(&p);
    const int bps = static_cast<int>(std::min<std::uint64_t>(std::uint64_t{bitrate_kbps_} * 1000, 2'000'000'000));
    const float rate = static_cast<float>(fps_);
    const EncoderTuning& t = tuning_;
    const int threads = static_cast<int>(t.threads ? t.threads : default_threads());
    p.iUsageType = t.mode == EncoderMode::Motion ? CAMERA_VIDEO_REAL_TIME : SCREEN_CONTENT_REAL_TIME;
    p.iPicWidth = static_cast<int>(width_);
    p.iPicHeight = static_cast<int>(height_);
    p.iTargetBitrate = bps;
    p.iRCMode = t.bitrate_mode ? RC_BITRATE_MODE : RC_QUALITY_MODE;
    p.fMaxFrameRate = rate;
    p.iTemporalLayerNum = 1;
    p.iSpatialLayerNum = 1;
    p.sSpatialLayers[0].iVideoWidth = static_cast<int>(width_);
    p.sSpatialLayers[0].iVideoHeight = static_cast<int>(height_);
    p.sSpatialLayers[0].fFrameRate = rate;
    p.sSpatialLayers[0].iSpatialBitrate = bps;
    p.sSpatialLayers[0].iMaxSpatialBitrate = bps;
    // One slice per thread: the library's threads work on slices of one picture.
    slices_ = static_cast<std::uint32_t>(threads);
    if (threads > 1) {
      p.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
      p.sSpatialLayers[0].sSliceArgument.uiSliceNum = static_cast<unsigned>(threads);
    } else {
      p.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
      p.sSpatialLayers[0].sSliceArgument.uiSliceNum = 1;
    }
    p.iComplexityMode = MEDIUM_COMPLEXITY;
    p.uiIntraPeriod = 0;
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    p.iMultipleThreadIdc = threads;
    // In screen-content mode a frame the rate control drops after encoding it makes the next
    // one an IDR, so motion that gives large P frames turned into a stream of IDRs at 1-2 fps:
    // frame skipping stays off there, and the capture thread's rate guard holds the bitrate.
    p.bEnableFrameSkip = t.frame_skip;
    p.bEnableDenoise = false;
    p.bEnableSceneChangeDetect = t.scene_change_detect;
    p.bEnableAdaptiveQuant = true;
    p.bEnableBackgroundDetection = true;
    p.bEnableLongTermReference = false;
    p.iLtrMarkPeriod = 30;
    p.iMinQp = t.min_qp;
    p.iMaxQp = t.max_qp;
    p.iLoopFilterDisableIdc = 0;
    if (int rc = e->InitializeExt(&p); rc != cmResultSuccess) {
      return fail(Error(fmt::format("InitializeExt failed ({})", rc)).context("encoding frame"));
    }
    initialised_ = true;
    e->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
    int format = videoFormatI420;
    e->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    e->ForceIntraFrame(true);
  }
  if (keyframe) e->ForceIntraFrame(true);

  SSourcePicture pic{};
  pic.iColorFormat = videoFormatI420;
  pic.iPicWidth = static_cast<int>(width_);
  pic.iPicHeight = static_cast<int>(height_);
  pic.iStride[0] = static_cast<int>(width_);
  pic.iStride[1] = pic.iStride[2] = static_cast<int>(width_ / 2);
  const std::size_t pixels = std::size_t{width_} * height_;
  std::uint8_t* i420 = pictures_[shown_].i420.data();
  pic.pData[0] = i420;
  pic.pData[1] = i420 + pixels;
  pic.pData[2] = i420 + pixels + pixels / 4;
  // The library's rate control gives a frame the bits of the time since the last one. The
  // capture thread holds frames back while it is over the bitrate, and wall-clock stamps
  // then granted each late frame the bits of the whole wait: frames grew as the frame rate
  // fell. Stamped at the nominal rate, every frame is given one frame's share.
  pic.uiTimeStamp = static_cast<long long>(frames_ * 1000 / fps_);
  ++frames_;

  SFrameBSInfo info{};
  if (int rc = e->EncodeFrame(&pic, &info); rc != cmResultSuccess) {
    return fail(Error(fmt::format("EncodeFrame failed ({})", rc)).context("encoding frame"));
  }
  last_idr_ = info.eFrameType == videoFrameTypeIDR;
  if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) return {};
  out.reserve(static_cast<std::size_t>(std::max(info.iFrameSizeInBytes, 0)));
  for (int l = 0; l < info.iLayerNum; ++l) {
    const SLayerBSInfo& layer = info.sLayerInfo[l];
    std::size_t size = 0;
    for (int n = 0; n < layer.iNalCount; ++n) size += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
    out.insert(out.end(), layer.pBsBuf, layer.pBsBuf + size);
  }
  skips_.follow(out);
  // A picture of a few bytes: the encoder has (next to) nothing left to refine on this screen.
  const std::size_t macroblocks = std::size_t{width_ / 16} * (height_ / 16);
  refined_ = !keyframe && info.eFrameType == videoFrameTypeP && out.size() <= 32 * slices_ + macroblocks / 64;
  return {};
}

Result<std::vector<std::uint8_t>> SoftwareEncoder::repeat(std::uint64_t timestamp_ms) {
  std::vector<std::uint8_t> out;
  if (auto done = repeat(timestamp_ms, out); !done) return fail(std::move(done.error()));
  return out;
}

Result<void> SoftwareEncoder::repeat(std::uint64_t timestamp_ms, std::vector<std::uint8_t>& out) {
  if (refined_ && skips_.ready()) {
    last_idr_ = false;
    skips_.repeat(out);
    return {};
  }
  return encode(false, timestamp_ms, out);
}

void SoftwareEncoder::retune(const EncoderTuning& tuning) {
  if (initialised_) static_cast<ISVCEncoder*>(instance_)->Uninitialize();
  initialised_ = false;
  refined_ = false;
  skips_ = SkipFrames{};
  tuning_ = tuning;
}

Result<void> SoftwareEncoder::set_bitrate(std::uint32_t kbps) {
  auto* e = static_cast<ISVCEncoder*>(instance_);
  if (!initialised_) {
    bitrate_kbps_ = kbps;
    return {};
  }
  SBitrateInfo rate{};
  rate.iLayer = SPATIAL_LAYER_0;
  rate.iBitrate = static_cast<int>(std::min<std::uint64_t>(std::uint64_t{kbps} * 1000, 2'000'000'000));
  // The target may never exceed the ceiling: raise the ceiling first, lower it last.
  const bool raising = kbps > bitrate_kbps_;
  const ENCODER_OPTION first = raising ? ENCODER_OPTION_MAX_BITRATE : ENCODER_OPTION_BITRATE;
  const ENCODER_OPTION second = raising ? ENCODER_OPTION_BITRATE : ENCODER_OPTION_MAX_BITRATE;
  if (int rc = e->SetOption(first, &rate); rc != cmResultSuccess)
    return fail(Error(fmt::format("setting the bitrate failed ({})", rc)).context("changing the bitrate"));
  if (int rc = e->SetOption(second, &rate); rc != cmResultSuccess)
    return fail(Error(fmt::format("setting the bitrate failed ({})", rc)).context("changing the bitrate"));
  bitrate_kbps_ = kbps;
  return {};
}

}  // namespace kestro::capture
