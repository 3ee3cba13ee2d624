// The files channel handler on the memory data channel, inside a throw-away home
// folder. The input is a script of lines: "t<json>" is a text message from the
// viewer, "b<bytes>" a binary chunk. Whatever the viewer sends, nothing is written
// outside the download folder, a file already there is never changed, every
// "received" event names a complete file in the download folder, and once the
// channel has closed no partial file is left.

#include <set>

#include "files/tests/test_util.hpp"
#include "fuzz_check.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kestro;

struct Home {
  fs::path root;  // holds only home/
  fs::path home;
  fs::path downloads;
};

const Home& home() {
  static const Home made = [] {
    Home h;
    const std::filesystem::path scratch = fuzz_scratch_folder("kestro-fuzz-files");
    h.root = scratch;
    h.home = h.root / "home";
    h.downloads = h.home / "Downloads" / "Kestro";
    fs::create_directories(h.home);
    ::setenv("HOME", h.home.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DOWNLOAD_DIR");
    return h;
  }();
  return made;
}

constexpr std::string_view kKeptName = "kept.txt";
constexpr std::string_view kKeptText = "already here";

// Every regular file under folder, relative to it.
std::set<std::string> files_under(const fs::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec)) out.insert(fs::relative(it->path(), folder).string());
  }
  return out;
}

// Reading is not what this target checks, and a path like /dev/zero would never end:
// listings and sends only of the home folder.
bool reads_outside_home(const nlohmann::json& message) {
  if (!message.is_object()) return false;
  const auto t = message.find("t");
  if (t == message.end() || !t->is_string() || (*t != "ls" && *t != "get")) return false;
  const auto path = message.find("path");
  if (path == message.end() || !path->is_string()) return false;
  const std::string text = path->get<std::string>();
  return !text.starts_with(home().home.string() + "/") || text.find("..") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const Home& h = home();
  std::error_code ec;
  fs::remove_all(h.home, ec);
  fs::create_directories(h.downloads);
  testing::write_file(h.downloads / std::string(kKeptName), std::string(kKeptText));

  std::vector<testing::ChannelRig::Step> steps;
  std::string_view script = fuzz_text(data, size);
  while (!script.empty() && steps.size() < 64) {
    const std::size_t end = script.find('\n');
    std::string_view line = script.substr(0, end);
    script = end == std::string_view::npos ? std::string_view() : script.substr(end + 1);
    if (line.size() < 2) continue;
    std::string body(line.substr(1));
    if (line[0] == 't') {
      const auto message = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
      if (!message.is_discarded() && reads_outside_home(message)) continue;
      steps.push_back([body](testing::ChannelRig& rig) { rig.raw_text(body); });
    } else if (line[0] == 'b') {
      steps.push_back([body](testing::ChannelRig& rig) { rig.chunk(body); });
    }
  }

  std::vector<FileEvent> events;
  {
    testing::ChannelRig rig;
    rig.run(std::move(steps));
    events = rig.take_events();
  }

  FUZZ_CHECK(testing::read_file(h.downloads / std::string(kKeptName)) == kKeptText);
  // Nothing but the download folder under home, and nothing but home under the root.
  for (const auto& name : files_under(h.root)) FUZZ_CHECK(name.starts_with("home/Downloads/Kestro/"));
  std::set<std::string> received{std::string(kKeptName)};
  for (const FileEvent& e : events) {
    if (const auto* r = std::get_if<file_event::Received>(&e)) {
      const fs::path path(r->path);
      FUZZ_CHECK(path.parent_path() == h.downloads);
      FUZZ_CHECK(fs::file_size(path, ec) == r->size && !ec);
      received.insert(path.filename().string());
    }
  }
  // What is left is what was received: no partial file.
  const auto left = files_under(h.downloads);
  if (left != received) {
    for (const auto& name : left) std::fprintf(stderr, "left: %s\n", name.c_str());
  }
  FUZZ_CHECK(left == received);
  return 0;
}
