#pragma once
// Repeats of an unchanged picture without the encoder: an access unit whose one P slice skips
// every macroblock. Encoding the same 1920x1080 picture again costs OpenH264 13-19 ms even
// when all it gives is a frame of a few bytes; this costs a few microseconds.
//
// The repeats are non-reference pictures, so the encoder's frame numbers stay valid; each
// needs its own picture order count, so the counts of the encoder's later pictures are moved
// up by as many steps (rewritten in place in their slice headers). Supported is what the
// encoder writes: one slice per picture or one a thread, CAVLC, frames only, picture order
// count type 0.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kestro::capture {

class SkipFrames {
 public:
  // Reads the encoder's access unit (Annex B): learns the parameter sets and the latest
  // picture's numbers, and moves its picture order count past the repeats sent since the
  // last IDR.
  void follow(std::vector<std::uint8_t>& access_unit);
  // Whether a repeat can be written now (parameter sets and a picture seen, all supported).
  bool ready() const;
  // One repeat of the latest picture (Annex B); empty when not ready().
  std::vector<std::uint8_t> repeat();
  // The same into out (its room reused).
  void repeat(std::vector<std::uint8_t>& out);

 private:
  bool parse_sps(std::span<const std::uint8_t> rbsp);
  bool parse_pps(std::span<const std::uint8_t> rbsp);
  bool follow_slice(std::vector<std::uint8_t>& rbsp, bool idr, bool reference, bool first);

  bool sps_ok_ = false, pps_ok_ = false, picture_seen_ = false;
  std::uint32_t log2_max_frame_num_ = 0, log2_max_poc_lsb_ = 0, macroblocks_ = 0;
  std::uint32_t pps_id_ = 0;
  bool deblocking_control_ = false;
  std::uint32_t frame_num_ = 0;                            // of the latest reference picture
  std::uint32_t poc_lsb_ = 0;                              // the latest picture's, as sent
  std::uint32_t picture_frame_num_ = 0, picture_poc_ = 0;  // the first slice's, as coded
  bool picture_followed_ = false;                          // the first slice was understood
  std::uint32_t poc_shift_ = 0;                            // added to the encoder's counts since its last IDR
  std::uint32_t repeats_since_reference_ = 0;

 public:
  // Buffers reused from frame to frame (a slice's bytes are copied to be read and rewritten).
  struct Nal {
    std::size_t start = 0;  // the header byte
    std::size_t end = 0;    // one past the payload
  };
  struct Scratch {
    std::vector<Nal> nals;
    std::vector<std::uint8_t> rbsp, rebuilt;
  };

 private:
  Scratch scratch_;
};

}  // namespace kestro::capture
