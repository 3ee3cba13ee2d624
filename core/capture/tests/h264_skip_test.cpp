// Repeats written without the encoder, checked by OpenH264's own decoder (the same library).
#include "capture/h264_skip.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <wels/codec_api.h>

#include <cstdlib>
#include <vector>

#include "capture/software_encoder.hpp"

namespace kestro::capture {
namespace {

constexpr std::uint32_t kWidth = 320, kHeight = 240;

OpenH264Source system_source() {
  OpenH264Source s;
  s.data_dir = "/nonexistent-kestro-test";
  s.base_url = "http://127.0.0.1:1";
  return s;
}

// A BGRA picture: a gradient with a dark square whose place depends on step.
std::vector<std::uint8_t> picture(int step) {
  std::vector<std::uint8_t> bgra(std::size_t{kWidth} * kHeight * 4);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const bool square = x >= 40u + step * 60u && x < 100u + step * 60u && y >= 60 && y < 140;
      std::uint8_t* p = &bgra[(std::size_t{y} * kWidth + x) * 4];
      p[0] = square ? 20 : static_cast<std::uint8_t>(x * 255 / kWidth);
      p[1] = square ? 20 : static_cast<std::uint8_t>(y * 255 / kHeight);
      p[2] = square ? 20 : 200;
    }
  }
  return bgra;
}

class Decoder {
 public:
  Decoder() {
    lib_ = dlopen("libopenh264.so.7", RTLD_NOW | RTLD_LOCAL);
    if (!lib_) return;
    auto create = reinterpret_cast<long (*)(ISVCDecoder**)>(dlsym(lib_, "WelsCreateDecoder"));
    destroy_ = reinterpret_cast<void (*)(ISVCDecoder*)>(dlsym(lib_, "WelsDestroyDecoder"));
    if (!create || !destroy_ || create(&decoder_) != 0 || !decoder_) return;
    SDecodingParam param{};
    param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    param.eEcActiveIdc = ERROR_CON_DISABLE;
    ok_ = decoder_->Initialize(&param) == 0;
  }
  ~Decoder() {
    if (decoder_) {
      decoder_->Uninitialize();
      destroy_(decoder_);
    }
    if (lib_) dlclose(lib_);
  }
  bool ok() const { return ok_; }
  // The luma plane of the decoded picture, or empty on an error or when no picture came out.
  std::vector<std::uint8_t> decode(const std::vector<std::uint8_t>& au) {
    unsigned char* planes[3] = {};
    SBufferInfo info{};
    const DECODING_STATE state = decoder_->DecodeFrameNoDelay(au.data(), static_cast<int>(au.size()), planes, &info);
    if (state != dsErrorFree || info.iBufferStatus != 1) return {};
    const auto& b = info.UsrData.sSystemBuffer;
    std::vector<std::uint8_t> luma;
    for (int y = 0; y < b.iHeight; ++y)
      luma.insert(luma.end(), planes[0] + y * b.iStride[0], planes[0] + y * b.iStride[0] + b.iWidth);
    return luma;
  }

 private:
  void* lib_ = nullptr;
  ISVCDecoder* decoder_ = nullptr;
  void (*destroy_)(ISVCDecoder*) = nullptr;
  bool ok_ = false;
};

double mean_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
  return a.empty() ? 1e9 : sum / static_cast<double>(a.size());
}

bool is_reference(const std::vector<std::uint8_t>& au) { return au.size() > 4 && (au[4] & 0x60) != 0; }

TEST(SkipFrames, RepeatsDecodeToTheSamePictureAndTheEncoderCarriesOn) {
  // One slice, and one slice per thread of four: repeats follow every slice of a picture.
  for (std::uint32_t threads : {1u, 4u}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    EncoderTuning tuning;
    tuning.threads = threads;
    auto encoder = SoftwareEncoder::create(kWidth, kHeight, 30, 1000, system_source(), nullptr, tuning);
    ASSERT_TRUE(encoder) << encoder.error().to_string();
    auto& enc = **encoder;
    Decoder decoder;
    ASSERT_TRUE(decoder.ok());
    std::uint64_t ms = 0;
    auto source_luma = [&] {
      return std::vector<std::uint8_t>(enc.i420().begin(), enc.i420().begin() + kWidth * kHeight);
    };

    for (int round = 0; round < 2; ++round) {
      // A change, then refreshes of it: the encoder's own until it has nothing left to refine,
      // then the repeats, which decode to exactly the picture before them.
      ASSERT_TRUE(enc.convert(picture(round), PixelOrder::Bgra));
      auto first = enc.encode(round == 0, ms += 33);
      ASSERT_TRUE(first);
      std::vector<std::uint8_t> shown = decoder.decode(*first);
      ASSERT_FALSE(shown.empty());
      int repeats = 0;
      for (int i = 0; i < 40; ++i) {
        auto au = enc.repeat(ms += 33);
        ASSERT_TRUE(au);
        std::vector<std::uint8_t> decoded = decoder.decode(*au);
        ASSERT_FALSE(decoded.empty()) << "refresh " << i;
        if (!is_reference(*au)) {
          ++repeats;
          EXPECT_LT(au->size(), 32u);
          EXPECT_EQ(decoded, shown) << "refresh " << i;
        }
        shown = std::move(decoded);
      }
      EXPECT_GE(repeats, 30);
      EXPECT_LT(mean_difference(shown, source_luma()), 3.0);
    }
    // After repeats the encoder's next change still decodes against its own reference.
    ASSERT_TRUE(enc.convert(picture(2), PixelOrder::Bgra));
    auto change = enc.encode(false, ms += 33);
    ASSERT_TRUE(change);
    std::vector<std::uint8_t> decoded = decoder.decode(*change);
    ASSERT_FALSE(decoded.empty());
    EXPECT_LT(mean_difference(decoded, source_luma()), 6.0);
    // And a keyframe starts over.
    auto key = enc.encode(true, ms += 33);
    ASSERT_TRUE(key);
    EXPECT_FALSE(decoder.decode(*key).empty());
    auto again = enc.repeat(ms += 33);
    ASSERT_TRUE(again);
    EXPECT_FALSE(decoder.decode(*again).empty());
  }
}

TEST(SkipFrames, NothingUnderstoodNoRepeats) {
  const std::vector<std::vector<std::uint8_t>> cases = {
      {},
      {0, 0, 0, 1},
      {0, 0, 0, 1, 0x65, 0x88, 0x84},                          // a slice before any parameter set
      {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1f, 0xac, 0x2b, 0x40},  // High profile
      {0, 0, 1, 0x68, 0xff, 0xff, 0xff},
  };
  for (const auto& c : cases) {
    SkipFrames skips;
    std::vector<std::uint8_t> au = c;
    skips.follow(au);
    EXPECT_EQ(au, c);
    EXPECT_FALSE(skips.ready());
    EXPECT_TRUE(skips.repeat().empty());
  }
}

}  // namespace
}  // namespace kestro::capture
