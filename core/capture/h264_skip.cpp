#include "capture/h264_skip.hpp"

#include <cstddef>

namespace kestro::capture {
namespace {

constexpr std::uint8_t kSliceNal = 1, kIdrNal = 5, kSpsNal = 7, kPpsNal = 8;

// Reads an RBSP bit by bit; a read past the end gives zeros and marks the reader failed.
class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> data) : data_(data) {}
  std::uint32_t bits(std::uint32_t n) {
    std::uint32_t v = 0;
    for (std::uint32_t i = 0; i < n; ++i) v = (v << 1) | bit();
    return v;
  }
  std::uint32_t ue() {
    std::uint32_t zeros = 0;
    while (bit() == 0) {
      if (failed_ || ++zeros > 31) {
        failed_ = true;
        return 0;
      }
    }
    return (zeros ? ((1u << zeros) - 1 + bits(zeros)) : 0);
  }
  std::int32_t se() {
    const std::uint32_t k = ue();
    return (k & 1) ? static_cast<std::int32_t>((k + 1) / 2) : -static_cast<std::int32_t>(k / 2);
  }
  std::size_t position() const { return pos_; }
  bool failed() const { return failed_; }

 private:
  std::uint32_t bit() {
    if (pos_ >= data_.size() * 8) {
      failed_ = true;
      return 0;
    }
    const std::uint32_t b = (data_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
    ++pos_;
    return b;
  }
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

class BitWriter {
 public:
  explicit BitWriter(std::vector<std::uint8_t>& bytes) : bytes_(bytes) { bytes_.clear(); }
  void bits(std::uint32_t value, std::uint32_t n) {
    for (std::uint32_t i = n; i-- > 0;) bit((value >> i) & 1);
  }
  void ue(std::uint32_t value) {
    const std::uint64_t v = std::uint64_t{value} + 1;
    std::uint32_t length = 0;
    while ((v >> length) > 1) ++length;
    bits(0, length);
    bits(static_cast<std::uint32_t>(v), length + 1);
  }
  // The stop bit and the zero bits up to the byte boundary.
  void finish() {
    bit(1);
    while (count_ % 8) bit(0);
  }

 private:
  void bit(std::uint32_t b) {
    if (count_ % 8 == 0) bytes_.push_back(0);
    if (b) bytes_.back() |= static_cast<std::uint8_t>(0x80 >> (count_ % 8));
    ++count_;
  }
  std::vector<std::uint8_t>& bytes_;
  std::size_t count_ = 0;
};

void write_bits_at(std::vector<std::uint8_t>& data, std::size_t pos, std::uint32_t value, std::uint32_t n) {
  for (std::uint32_t i = 0; i < n; ++i, ++pos) {
    const std::uint8_t mask = static_cast<std::uint8_t>(0x80 >> (pos % 8));
    if ((value >> (n - 1 - i)) & 1) {
      data[pos / 8] |= mask;
    } else {
      data[pos / 8] &= static_cast<std::uint8_t>(~mask);
    }
  }
}

// The NAL payload without its emulation-prevention bytes, and back.
// (Into the caller's buffer: a frame's slice is as large as the frame.)
void unescape(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out) {
  out.clear();
  int zeros = 0;
  for (std::uint8_t b : payload) {
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
}

void append_escaped(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> rbsp) {
  int zeros = 0;
  for (std::uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
}

using Nal = SkipFrames::Nal;

void split_annex_b(std::span<const std::uint8_t> au, std::vector<Nal>& nals) {
  nals.clear();
  std::size_t i = 0;
  auto start_code_at = [&](std::size_t k) {
    return k + 2 < au.size() && au[k] == 0 && au[k + 1] == 0 && au[k + 2] == 1;
  };
  while (i < au.size() && !start_code_at(i)) ++i;
  while (i < au.size()) {
    const std::size_t header = i + 3;
    std::size_t j = header;
    while (j < au.size() && !start_code_at(j)) ++j;
    std::size_t end = j;
    while (end > header && j < au.size() && au[end - 1] == 0) --end;  // a four-byte start code's zero
    if (header < end) nals.push_back({header, end});
    i = j;
  }
}

}  // namespace

bool SkipFrames::parse_sps(std::span<const std::uint8_t> rbsp) {
  BitReader r(rbsp);
  const std::uint32_t profile = r.bits(8);
  r.bits(16);  // constraint flags, level
  r.ue();      // id
  // Profiles above High carry chroma and scaling fields first: not what the encoder writes.
  if (profile != 66 && profile != 77 && profile != 88) return sps_ok_ = false;
  log2_max_frame_num_ = r.ue() + 4;
  const std::uint32_t poc_type = r.ue();
  if (poc_type != 0) return sps_ok_ = false;
  log2_max_poc_lsb_ = r.ue() + 4;
  r.ue();     // reference frames
  r.bits(1);  // gaps in frame numbers
  const std::uint32_t width_mbs = r.ue() + 1;
  const std::uint32_t height_mbs = r.ue() + 1;
  const bool frames_only = r.bits(1) == 1;
  macroblocks_ = width_mbs * height_mbs;
  sps_ok_ = !r.failed() && frames_only && log2_max_frame_num_ <= 16 && log2_max_poc_lsb_ <= 16;
  return sps_ok_;
}

bool SkipFrames::parse_pps(std::span<const std::uint8_t> rbsp) {
  BitReader r(rbsp);
  pps_id_ = r.ue();
  r.ue();  // SPS id
  const bool cabac = r.bits(1) == 1;
  const bool bottom_field_poc = r.bits(1) == 1;
  const std::uint32_t slice_groups = r.ue() + 1;
  r.ue();  // default l0 references
  r.ue();  // default l1 references
  const bool weighted = r.bits(1) == 1;
  r.bits(2);  // weighted bi-prediction
  r.se();     // initial QP
  r.se();     // initial QS
  r.se();     // chroma QP offset
  deblocking_control_ = r.bits(1) == 1;
  r.bits(1);  // constrained intra prediction
  const bool redundant = r.bits(1) == 1;
  pps_ok_ = !r.failed() && !cabac && !bottom_field_poc && slice_groups == 1 && !weighted && !redundant;
  return pps_ok_;
}

bool SkipFrames::follow_slice(std::vector<std::uint8_t>& rbsp, bool idr, bool reference, bool first) {
  BitReader r(rbsp);
  const std::uint32_t first_mb = r.ue();
  r.ue();  // slice type
  const std::uint32_t pps_id = r.ue();
  const std::uint32_t frame_num = r.bits(log2_max_frame_num_);
  if (idr) r.ue();  // idr_pic_id
  const std::size_t poc_at = r.position();
  const std::uint32_t poc = r.bits(log2_max_poc_lsb_);
  // The first slice of a picture starts at macroblock 0; the others (the encoder's threads
  // code one slice each) carry the same numbers and are rewritten alike.
  if (r.failed() || (first_mb == 0) != first || pps_id != pps_id_ ||
      (!first && (frame_num != picture_frame_num_ || poc != picture_poc_))) {
    picture_seen_ = false;  // another slice layout: no repeats until the next IDR is understood
    picture_followed_ = false;
    return false;
  }
  const std::uint32_t poc_mask = (1u << log2_max_poc_lsb_) - 1;
  if (idr && first) poc_shift_ = 0;
  const std::uint32_t sent = (poc + poc_shift_) & poc_mask;
  const bool rewritten = sent != poc;
  if (rewritten) write_bits_at(rbsp, poc_at, sent, log2_max_poc_lsb_);
  if (!first) return rewritten;
  picture_followed_ = true;
  picture_frame_num_ = frame_num;
  picture_poc_ = poc;
  poc_lsb_ = sent;
  if (reference) {
    frame_num_ = frame_num;
    repeats_since_reference_ = 0;
  }
  picture_seen_ = reference;  // a repeat copies the latest picture only if it is a reference

  return rewritten;
}

void SkipFrames::follow(std::vector<std::uint8_t>& access_unit) {
  bool changed = false;
  std::vector<std::uint8_t>& rebuilt = scratch_.rebuilt;
  std::vector<std::uint8_t>& rbsp = scratch_.rbsp;
  rebuilt.clear();
  std::size_t copied = 0;
  std::vector<Nal>& nals = scratch_.nals;
  split_annex_b(access_unit, nals);
  int slices = 0;
  for (const Nal& nal : nals) {
    const std::uint8_t type = access_unit[nal.start] & 0x1f;
    const bool reference = (access_unit[nal.start] >> 5) & 3;
    const std::span<const std::uint8_t> payload(access_unit.data() + nal.start + 1, nal.end - nal.start - 1);
    if (type == kSpsNal) {
      unescape(payload, rbsp);
      parse_sps(rbsp);
    } else if (type == kPpsNal) {
      unescape(payload, rbsp);
      parse_pps(rbsp);
    } else if ((type == kSliceNal || type == kIdrNal) && sps_ok_ && pps_ok_) {
      const bool first = ++slices == 1;
      if (!first && !picture_followed_) continue;
      unescape(payload, rbsp);
      if (follow_slice(rbsp, type == kIdrNal, reference, first)) {
        rebuilt.insert(rebuilt.end(), access_unit.begin() + static_cast<std::ptrdiff_t>(copied),
                       access_unit.begin() + static_cast<std::ptrdiff_t>(nal.start + 1));
        append_escaped(rebuilt, rbsp);
        copied = nal.end;
        changed = true;
      }
    }
  }
  if (slices == 0) picture_seen_ = false;
  if (changed) {
    rebuilt.insert(rebuilt.end(), access_unit.begin() + static_cast<std::ptrdiff_t>(copied), access_unit.end());
    // Swapped, not moved: both buffers keep their room for the next frame.
    access_unit.swap(rebuilt);
  }
}

bool SkipFrames::ready() const {
  // Picture order counts may not run more than half their range past the latest reference.
  return sps_ok_ && pps_ok_ && picture_seen_ && macroblocks_ > 0 &&
         repeats_since_reference_ < (1u << (log2_max_poc_lsb_ - 3));
}

std::vector<std::uint8_t> SkipFrames::repeat() {
  std::vector<std::uint8_t> out;
  repeat(out);
  return out;
}

void SkipFrames::repeat(std::vector<std::uint8_t>& out) {
  out.clear();
  if (!ready()) return;
  const std::uint32_t poc_mask = (1u << log2_max_poc_lsb_) - 1;
  // Two steps, as the encoder counts, so its next picture still comes after.
  poc_lsb_ = (poc_lsb_ + 2) & poc_mask;
  poc_shift_ += 2;
  ++repeats_since_reference_;
  BitWriter w(scratch_.rbsp);
  w.ue(0);  // first macroblock
  w.ue(5);  // P, as every slice of the picture
  w.ue(pps_id_);
  // A non-reference picture after the latest reference one takes the next frame number.
  w.bits((frame_num_ + 1) & ((1u << log2_max_frame_num_) - 1), log2_max_frame_num_);
  w.bits(poc_lsb_, log2_max_poc_lsb_);
  w.bits(0, 1);                      // the parameter set's reference count
  w.bits(0, 1);                      // the reference list as it stands
  w.ue(0);                           // QP delta (se 0)
  if (deblocking_control_) w.ue(1);  // no deblocking: nothing is coded
  w.ue(macroblocks_);                // every macroblock skipped: a copy of the reference
  w.finish();
  out.insert(out.end(), {0, 0, 0, 1, kSliceNal});  // nal_ref_idc 0
  append_escaped(out, scratch_.rbsp);
}

}  // namespace kestro::capture
