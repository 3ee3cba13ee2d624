/*
 * Runs reads and ownership of the CLIPBOARD selection on one thread, the sole user of the X
 * connection while it runs. read, own and owns post a closure, wake the thread through the eventfd
 * and wait on a future for a limited time. Each turn of the loop runs the closures, starts a read
 * if none is active, handles X events and drops what is past its deadline. A read goes from
 * waiting to active and ends in finish_read; owned content too large for one request is sent
 * through outgoing. The mutex covers only the command queue and the stop flag.
 */
#include "clipboard/x11_clipboard.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace kestro {

namespace {

using Clock = std::chrono::steady_clock;

// Xlib's error handler is process-wide. Errors on our displays (a requestor window
// that vanished mid-transfer) are expected and ignored; others go to whoever was
// installed before us.
std::mutex g_error_mutex;
std::set<Display*> g_our_displays;
XErrorHandler g_previous_handler = nullptr;
bool g_handler_installed = false;

// The lock is released before the previous handler runs, so a handler that ends up back in here
// does not block on a mutex its own thread holds. After an ignored error the thread carries on,
// and a transfer to a vanished window ends by its deadline.
int on_x_error(Display* dpy, XErrorEvent* event) {
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(g_error_mutex);
    if (g_our_displays.count(dpy)) return 0;
    previous = g_previous_handler;
  }
  return previous ? previous(dpy, event) : 0;
}

void register_display(Display* dpy) {
  std::lock_guard lock(g_error_mutex);
  g_our_displays.insert(dpy);
  // Installed once and left in place when displays close. A second XSetErrorHandler call could
  // return on_x_error itself as the previous handler, and errors on foreign displays would then
  // recurse without end.
  if (!g_handler_installed) {
    g_previous_handler = XSetErrorHandler(on_x_error);
    g_handler_installed = true;
  }
}

void unregister_display(Display* dpy) {
  std::lock_guard lock(g_error_mutex);
  g_our_displays.erase(dpy);
}

}  // namespace

struct X11Clipboard::Impl {
  Display* dpy = nullptr;
  Window win = 0;
  int wake_fd = -1;
  std::thread thread;
  std::size_t chunk = 256 * 1024;

  std::mutex mutex;
  std::deque<std::function<void()>> commands;  // guarded by mutex
  bool stopping = false;                       // guarded by mutex

  // Selection owner changes seen; 0 event base: the server has no XFixes.
  int xfixes_event_base = 0;
  std::atomic<std::uint64_t> owner_changes{0};

  // Everything below belongs to the thread.
  Atom clipboard = 0, targets = 0, timestamp = 0, incr = 0, time_prop = 0;
  // Each read uses the next of these properties, so that a piece an owner still sends
  // for an abandoned read never lands where the next read looks.
  std::vector<Atom> read_props;
  std::size_t next_read_prop = 0;

  struct Owned {
    // The bytes are shared so that a transfer in outgoing can finish after owned has been replaced
    // or cleared.
    std::map<Atom, std::pair<Atom, std::shared_ptr<const std::string>>> data;  // target -> (type, bytes)
    Time time = CurrentTime;
    bool primary = false;  // PRIMARY is served too, until another client takes it
  };
  std::optional<Owned> owned;

  struct ReadOp {
    Atom target = 0;
    Atom property = 0;
    std::size_t max_bytes = 0;
    Clock::time_point deadline;
    std::function<void(std::optional<std::string>, bool too_large)> done;
    bool incr = false;
    std::string buffer;
  };
  std::optional<ReadOp> active;
  std::deque<ReadOp> waiting;

  struct Outgoing {
    Window requestor = 0;
    Atom property = 0;
    Atom type = 0;
    std::shared_ptr<const std::string> data;
    std::size_t offset = 0;
    bool finished = false;  // the zero-length end marker went out
    Clock::time_point deadline;
  };
  std::vector<Outgoing> outgoing;

  Atom atom(const std::string& name) { return XInternAtom(dpy, name.c_str(), False); }

  // Callable from any thread. The command is queued before the eventfd is written, so the woken
  // thread finds it. A write that comes just before poll is not lost either, because the counter
  // stays readable until it is read.
  void post(std::function<void()> command) {
    {
      std::lock_guard lock(mutex);
      commands.push_back(std::move(command));
    }
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  }

  void run() {
    for (;;) {
      std::deque<std::function<void()>> batch;
      {
        std::lock_guard lock(mutex);
        // Commands still queued are not run. Their promises die with the queue, and a caller
        // waiting on one gets std::future_error, which read, own and owns turn into a plain
        // failure.
        if (stopping) break;
        batch.swap(commands);
      }
      for (auto& c : batch) c();
      start_next_read();
      // poll watches the socket and cannot see events Xlib has already read into its own queue, so
      // that queue is emptied first. The XPending call that finds nothing has also flushed the
      // requests buffered so far.
      while (XPending(dpy) > 0) {
        XEvent event;
        XNextEvent(dpy, &event);
        handle(event);
      }
      expire();
      int timeout_ms = 1000;
      auto now = Clock::now();
      auto consider = [&](Clock::time_point t) {
        // duration_cast drops the fraction, so 0.4 ms left would give 0 and make the loop spin
        // until the deadline; the added 1 makes it wait 1 ms. A deadline well past gives a
        // negative count, which is clamped to 0.
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count() + 1;
        timeout_ms = std::clamp<int>(static_cast<int>(std::min<long long>(ms, timeout_ms)), 0, timeout_ms);
      };
      if (active) consider(active->deadline);
      for (auto& o : outgoing) consider(o.deadline);
      pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake_fd, POLLIN, 0}};
      ::poll(fds, 2, timeout_ms);
      if (fds[1].revents & POLLIN) {
        std::uint64_t value;
        [[maybe_unused]] auto n = ::read(wake_fd, &value, sizeof value);
      }
    }
    // Callers waiting on reads get their answer.
    if (active) finish_read(std::nullopt);
    for (auto& op : waiting) op.done(std::nullopt, false);
    waiting.clear();
  }

  // One read runs at a time. The properties are used in turn, so with four of them the fifth read
  // gets the first one again; deleting it beforehand removes whatever an earlier read left there.
  void start_next_read() {
    if (active || waiting.empty()) return;
    active = std::move(waiting.front());
    waiting.pop_front();
    active->property = read_props[next_read_prop++ % read_props.size()];
    XDeleteProperty(dpy, win, active->property);
    XConvertSelection(dpy, clipboard, active->target, active->property, win, CurrentTime);
  }

  void finish_read(std::optional<std::string> result, bool too_large = false) {
    auto op = std::move(*active);
    active.reset();
    // An INCR read that ends early may leave a piece in the property.
    if (op.incr) XDeleteProperty(dpy, win, op.property);
    op.done(std::move(result), too_large);
  }

  void expire() {
    auto now = Clock::now();
    if (active && now >= active->deadline) finish_read(std::nullopt);
    // A requestor that vanished or stalled deletes nothing more, so the deadline is what removes
    // its entry and releases the bytes.
    std::erase_if(outgoing, [&](const Outgoing& o) { return now >= o.deadline; });
  }

  // Reads and deletes a read property. type is None when it is missing. A value
  // longer than max bytes is not fetched: the property is deleted and too_large set.
  std::string take_property(Atom property, Atom& type, std::size_t max, bool& too_large) {
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    type = None;
    too_large = false;
    std::string bytes;
    // Its size first (a request for no data answers with the length that follows).
    if (XGetWindowProperty(dpy, win, property, 0, 0, False, AnyPropertyType, &type, &format, &count, &after, &data) !=
        Success) {
      type = None;
      return bytes;
    }
    if (data) XFree(data);
    data = nullptr;
    // An INCR marker is fetched whatever the limit, since the caller needs its contents to judge
    // the announced size.
    if (type != None && type != incr && after > max) {
      XDeleteProperty(dpy, win, property);
      too_large = true;
      return bytes;
    }
    // Deleting along with the read matters for INCR: the deletion tells the owner to send the next
    // piece.
    if (XGetWindowProperty(dpy, win, property, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format, &count, &after,
                           &data) != Success) {
      type = None;
      return bytes;
    }
    if (data) {
      // Xlib hands out 16-bit items as short and 32-bit items as long. Three 32-bit items count as
      // 12 bytes in the size check above but fill 24 here where long has 8 bytes, which is why
      // callers compare the result with their limit again.
      std::size_t unit = format == 8 ? 1 : format == 16 ? sizeof(short) : sizeof(long);
      bytes.assign(reinterpret_cast<const char*>(data), count * unit);
      XFree(data);
    }
    return bytes;
  }

  void handle(XEvent& event) {
    if (xfixes_event_base && event.type == xfixes_event_base + XFixesSelectionNotify) {
      auto& e = reinterpret_cast<XFixesSelectionNotifyEvent&>(event);
      if (e.selection == clipboard) owner_changes.fetch_add(1);
      return;
    }
    switch (event.type) {
      case SelectionNotify: {
        auto& e = event.xselection;
        if (!active || e.requestor != win || e.selection != clipboard) return;
        if (e.property == None) return finish_read(std::nullopt);
        Atom type = None;
        bool too_large = false;
        std::string bytes = take_property(active->property, type, active->max_bytes, too_large);
        if (too_large) return finish_read(std::nullopt, true);
        if (type == incr) {
          // The owner sends the data in pieces, each after we delete the last one
          // (take_property deleted the INCR marker, which holds a lower bound of the
          // size: a transfer that will be too long is not started).
          std::uint64_t announced = 0;
          if (bytes.size() >= sizeof(long))
            announced = static_cast<std::uint64_t>(*reinterpret_cast<const long*>(bytes.data()));
          if (announced > active->max_bytes) return finish_read(std::nullopt, true);
          active->incr = true;
          active->buffer.clear();
          // From here each piece gets 2 seconds, replacing the deadline set from the caller's
          // timeout.
          active->deadline = Clock::now() + std::chrono::seconds(2);
          return;
        }
        if (type == None) return finish_read(std::nullopt);
        if (bytes.size() > active->max_bytes) return finish_read(std::nullopt, true);
        return finish_read(std::move(bytes));
      }
      case PropertyNotify: {
        auto& e = event.xproperty;
        if (e.window == win && active && e.atom == active->property && e.state == PropertyNewValue) {
          // The owner stores the marker or the plain data before it sends SelectionNotify, so this
          // event comes first; that value is left for the SelectionNotify case.
          if (!active->incr) return;
          Atom type = None;
          bool too_large = false;
          // The buffer never grows past max_bytes, so the subtraction cannot wrap. With a limit of
          // 100 and 60 bytes collected, a piece of 41 is refused.
          std::string piece =
              take_property(active->property, type, active->max_bytes - active->buffer.size(), too_large);
          if (too_large) return finish_read(std::nullopt, true);
          if (piece.empty()) return finish_read(std::move(active->buffer));
          if (active->buffer.size() + piece.size() > active->max_bytes) return finish_read(std::nullopt, true);
          active->buffer += piece;
          active->deadline = Clock::now() + std::chrono::seconds(2);
          return;
        }
        if (e.state == PropertyDelete) send_next_piece(e.window, e.atom);
        return;
      }
      case SelectionRequest:
        return serve(event.xselectionrequest);
      case SelectionClear:
        // Transfers in outgoing go on with their own references to the bytes. PRIMARY is no longer
        // served either, because its content lives in the same owned.
        if (event.xselectionclear.selection == clipboard) owned.reset();
        if (event.xselectionclear.selection == XA_PRIMARY && owned) owned->primary = false;
        return;
      default:
        return;
    }
  }

  // Called for each property deletion seen; one that matches no transfer is ignored. Deleting the
  // INCR marker brings the first piece. For 600 KiB and a chunk of 256 KiB the pieces are 256,
  // 256, 88 and 0 KiB, and deleting the empty one removes the entry.
  void send_next_piece(Window requestor, Atom property) {
    auto it = std::find_if(outgoing.begin(), outgoing.end(),
                           [&](const Outgoing& o) { return o.requestor == requestor && o.property == property; });
    if (it == outgoing.end()) return;
    if (it->finished) {
      outgoing.erase(it);
      bool more = std::any_of(outgoing.begin(), outgoing.end(), [&](auto& o) { return o.requestor == requestor; });
      // Another transfer to the same window still needs its deletion events. Our own window keeps
      // its mask, since INCR reads and server_time depend on PropertyNotify.
      if (!more && requestor != win) XSelectInput(dpy, requestor, NoEventMask);
      return;
    }
    std::size_t len = std::min(chunk, it->data->size() - it->offset);
    XChangeProperty(dpy, requestor, property, it->type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(it->data->data() + it->offset), static_cast<int>(len));
    it->offset += len;
    if (len == 0) it->finished = true;
    it->deadline = Clock::now() + std::chrono::seconds(5);
  }

  // Replies to refused requests too, so the requestor is not left waiting: property stays None
  // unless a branch below has stored something. The value is written before the reply goes out,
  // because the requestor looks for it once the reply arrives.
  void serve(const XSelectionRequestEvent& r) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = dpy;
    reply.xselection.requestor = r.requestor;
    reply.xselection.selection = r.selection;
    reply.xselection.target = r.target;
    reply.xselection.time = r.time;
    reply.xselection.property = None;
    Atom property = r.property == None ? r.target : r.property;  // obsolete clients
    // A request stamped before we took the selection was meant for an earlier owner.
    bool in_time = owned && (r.time == CurrentTime || r.time >= owned->time);
    bool ours = r.selection == clipboard || (r.selection == XA_PRIMARY && owned && owned->primary);
    if (ours && in_time) {
      if (r.target == targets) {
        std::vector<long> list = {static_cast<long>(targets), static_cast<long>(timestamp)};
        for (auto& [target, _] : owned->data) list.push_back(static_cast<long>(target));
        XChangeProperty(dpy, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
        reply.xselection.property = property;
      } else if (r.target == timestamp) {
        long t = static_cast<long>(owned->time);
        XChangeProperty(dpy, r.requestor, property, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&t), 1);
        reply.xselection.property = property;
      } else if (auto it = owned->data.find(r.target); it != owned->data.end()) {
        auto& [type, data] = it->second;
        if (data->size() > chunk) {
          // Deletions must be watched before the marker is written, or a quick requestor could
          // delete it unseen and the first piece would never be sent.
          XSelectInput(dpy, r.requestor, PropertyChangeMask);
          long size = static_cast<long>(data->size());
          XChangeProperty(dpy, r.requestor, property, incr, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(&size), 1);
          std::erase_if(outgoing,
                        [&](const Outgoing& o) { return o.requestor == r.requestor && o.property == property; });
          outgoing.push_back({r.requestor, property, type, data, 0, false, Clock::now() + std::chrono::seconds(5)});
        } else {
          XChangeProperty(dpy, r.requestor, property, type, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(data->data()), static_cast<int>(data->size()));
        }
        reply.xselection.property = property;
      }
    }
    XSendEvent(dpy, r.requestor, False, NoEventMask, &reply);
  }

  // The server's current time, for owning the selection (ICCCM asks for a real one).
  Time server_time() {
    // Appending nothing leaves the property as it is but still raises PropertyNotify, which
    // carries the server's time. The window needs PropertyChangeMask for this. XIfEvent removes
    // just the matching event and leaves the others queued for run.
    XChangeProperty(dpy, win, time_prop, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent event;
    struct Match {
      Window win;
      Atom atom;
    } match{win, time_prop};
    XIfEvent(
        dpy, &event,
        [](Display*, XEvent* e, XPointer arg) -> Bool {
          auto* m = reinterpret_cast<Match*>(arg);
          return e->type == PropertyNotify && e->xproperty.window == m->win && e->xproperty.atom == m->atom;
        },
        reinterpret_cast<XPointer>(&match));
    return event.xproperty.time;
  }

  bool take_ownership(Content content) {
    Owned next;
    for (auto& [name, bytes] : content.targets) {
      auto type_it = content.types.find(name);
      Atom type = atom(type_it == content.types.end() ? name : type_it->second);
      next.data[atom(name)] = {type, std::make_shared<const std::string>(std::move(bytes))};
    }
    next.time = server_time();
    XSetSelectionOwner(dpy, clipboard, win, next.time);
    // The server ignores an outdated request without reporting an error, so success shows only by
    // asking who the owner is.
    if (XGetSelectionOwner(dpy, clipboard) != win) return false;
    if (content.also_primary) {
      XSetSelectionOwner(dpy, XA_PRIMARY, win, next.time);
      next.primary = XGetSelectionOwner(dpy, XA_PRIMARY) == win;
    }
    // Requests made since the selection was taken are handled later by this same thread, so they
    // find the new content in place.
    owned = std::move(next);
    return true;
  }
};

// On either early return impl_->dpy stays null, so ok() is false and the destructor has nothing to
// undo. The thread starts last, after the window, atoms and chunk size are set, so those need no
// lock.
X11Clipboard::X11Clipboard(const char* display_name) : impl_(std::make_unique<Impl>()) {
  Display* dpy = XOpenDisplay(display_name);
  if (!dpy) return;
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    XCloseDisplay(dpy);
    return;
  }
  register_display(dpy);
  auto& d = *impl_;
  d.dpy = dpy;
  d.wake_fd = fd;
  XSetWindowAttributes attrs{};
  attrs.event_mask = PropertyChangeMask;
  d.win = XCreateWindow(dpy, DefaultRootWindow(dpy), -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                        CWEventMask, &attrs);
  d.clipboard = d.atom("CLIPBOARD");
  d.targets = d.atom("TARGETS");
  d.timestamp = d.atom("TIMESTAMP");
  d.incr = d.atom("INCR");
  for (int i = 0; i < 4; ++i) d.read_props.push_back(d.atom("KESTRO_SELECTION_" + std::to_string(i)));
  d.time_prop = d.atom("KESTRO_TIMESTAMP");
  // The extended size is 0 when the server lacks big requests. A plain maximum of 65535 units
  // gives 65535 * 4 - 1024 = 261116 bytes, a little under the default chunk of 262144, so the
  // chunk shrinks to that.
  long max_request = XExtendedMaxRequestSize(dpy);
  if (max_request == 0) max_request = XMaxRequestSize(dpy);
  // Stay well inside one request (its size is in 4-byte units).
  d.chunk = std::min<std::size_t>(d.chunk, static_cast<std::size_t>(max_request) * 4 - 1024);
  // New owners are announced by the server, so a watcher reads the clipboard only
  // when something new is on it.
  int event_base = 0, error_base = 0;
  if (XFixesQueryExtension(dpy, &event_base, &error_base)) {
    int major = 0, minor = 0;
    XFixesQueryVersion(dpy, &major, &minor);
    // The event base is stored only once the events have been asked for; while it is 0,
    // owner_changes counts its own calls instead.
    if (major >= 1) {
      XFixesSelectSelectionInput(dpy, d.win, d.clipboard,
                                 XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                     XFixesSelectionClientCloseNotifyMask);
      d.xfixes_event_base = event_base;
    }
  }
  XFlush(dpy);
  d.thread = std::thread([&d] { d.run(); });
}

X11Clipboard::~X11Clipboard() {
  auto& d = *impl_;
  if (!d.dpy) return;
  {
    std::lock_guard lock(d.mutex);
    d.stopping = true;
  }
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(d.wake_fd, &one, sizeof one);
  // After the join no other thread uses the display, so it can be torn down from here.
  d.thread.join();
  XDestroyWindow(d.dpy, d.win);
  // Closing can still deliver errors for earlier requests, so the display is unregistered only
  // afterwards.
  XCloseDisplay(d.dpy);
  unregister_display(d.dpy);
  ::close(d.wake_fd);
}

bool X11Clipboard::ok() const { return impl_->dpy != nullptr; }

std::size_t X11Clipboard::incr_chunk_size() { return impl_->chunk; }

std::optional<std::string> X11Clipboard::read(const std::string& target, std::size_t max_bytes,
                                              std::chrono::milliseconds timeout, bool* too_large) {
  if (too_large) *too_large = false;
  if (!ok()) return std::nullopt;
  using Answer = std::pair<std::optional<std::string>, bool>;
  // Shared because std::function needs a copyable closure and std::promise can only be moved, and
  // because the thread may answer after the caller has given up.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  auto* d = impl_.get();
  d->post([d, target, max_bytes, timeout, promise] {
    Impl::ReadOp op;
    op.target = d->atom(target);
    op.max_bytes = max_bytes;
    // Counted from when the thread takes up the command, so time spent in waiting uses it up too.
    op.deadline = Clock::now() + timeout;
    op.done = [promise](std::optional<std::string> r, bool large) { promise->set_value({std::move(r), large}); };
    d->waiting.push_back(std::move(op));
  });
  // The thread answers every read by its deadline; the margin covers reads queued
  // behind another one.
  if (future.wait_for(timeout * 4) != std::future_status::ready) return std::nullopt;
  try {
    Answer answer = future.get();
    if (too_large) *too_large = answer.second;
    return std::move(answer.first);
  } catch (const std::future_error&) {  // the thread stopped first
    return std::nullopt;
  }
}

std::uint64_t X11Clipboard::owner_changes() {
  auto& d = *impl_;
  if (!d.dpy || !d.xfixes_event_base) return d.owner_changes.fetch_add(1) + 1;
  return d.owner_changes.load();
}

bool X11Clipboard::own(Content content) {
  if (!ok()) return false;
  auto promise = std::make_shared<std::promise<bool>>();
  auto future = promise->get_future();
  auto* d = impl_.get();
  d->post([d, promise, content = std::move(content)]() mutable {
    promise->set_value(d->take_ownership(std::move(content)));
  });
  if (future.wait_for(std::chrono::seconds(3)) != std::future_status::ready) return false;
  try {
    return future.get();
  } catch (const std::future_error&) {
    return false;
  }
}

bool X11Clipboard::owns() {
  if (!ok()) return false;
  auto promise = std::make_shared<std::promise<bool>>();
  auto future = promise->get_future();
  auto* d = impl_.get();
  // Asked on the thread because owned has no lock. The answer reflects the SelectionClear events
  // handled so far.
  d->post([d, promise] { promise->set_value(d->owned.has_value()); });
  if (future.wait_for(std::chrono::seconds(3)) != std::future_status::ready) return false;
  try {
    return future.get();
  } catch (const std::future_error&) {
    return false;
  }
}

}  // namespace kestro
