#pragma once
// An in-process viewer for session tests: a second webrtcbin that answers the host's
// offer, decodes its video and talks on the host's data channels.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestro::testing {

class TestViewer {
 public:
  TestViewer();
  ~TestViewer();

  // Applies the host's offer and returns the answer's SDP text (blocks the caller).
  // max_message_size: advertised in the answer as a browser does (none: say nothing,
  // as webrtcbin does).
  std::string answer(const std::string& offer_sdp, std::optional<std::size_t> max_message_size = std::nullopt);
  void add_remote_candidate(unsigned mline, const std::string& candidate);
  // Local candidates gathered since the last call.
  std::vector<std::string> take_candidates();

  // Labels of the host's channels in the order they were announced, and which are open.
  std::vector<std::string> channel_labels();
  bool channel_open(const std::string& label);
  bool send_text(const std::string& label, const std::string& text);
  bool send_binary(const std::string& label, const std::vector<std::uint8_t>& bytes);
  std::vector<std::string> texts(const std::string& label);
  std::vector<std::string> binaries(const std::string& label);
  // Bytes the viewer queued on a channel that have not left yet.
  std::size_t buffered_amount(const std::string& label);

  int frames_decoded() const { return frames_.load(); }
  // A keyframe request, as a decoder would make it: upstream force-key-unit -> PLI.
  void request_keyframe();
  // Withholds (or resumes) every RTCP packet the viewer sends.
  void mute_rtcp(bool mute) { rtcp_muted_ = mute; }
  // Gone without a word: the pipeline stops at once.
  void vanish();

  struct Channel;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<int> frames_{0};
  std::atomic<bool> rtcp_muted_{false};
};

}  // namespace kestro::testing
