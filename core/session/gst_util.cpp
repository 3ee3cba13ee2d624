/*
 * Initialises GStreamer once and lets a coroutine await a GstPromise. The promise's callback
 * copies the reply into a one-slot channel while the coroutine waits for that channel or a timer.
 * Both sides share ownership of the channel, so a reply that comes after the timeout meets a
 * closed channel, not a freed one.
 */
#include "session/gst_util.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <mutex>

namespace kestro::gst {

Result<void> ensure_initialized() {
  static std::once_flag once;
  static Result<void> result;
  // The first outcome is kept for the life of the process: a failure is not retried, and later
  // callers get the same message.
  std::call_once(once, [] {
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
      result = fail(std::string("GStreamer initialisation failed: ") + (error ? error->message : "unknown"));
      if (error) g_error_free(error);
      return;
    }
    for (const char* name : {"webrtcbin", "appsrc", "rtph264pay", "nicesink"}) {
      if (!ObjectPtr<GstElementFactory>(gst_element_factory_find(name))) {
        result = fail(std::string("GStreamer element missing: ") + name);
        return;
      }
    }
  });
  return result;
}

namespace {

struct PromiseReply {
  GstPromiseResult result = GST_PROMISE_RESULT_PENDING;
  GstStructure* reply = nullptr;  // owned copy
};
using ReplyChannel = Channel<std::shared_ptr<PromiseReply>>;

void on_promise_changed(GstPromise* promise, gpointer data) {
  auto* channel = static_cast<std::shared_ptr<ReplyChannel>*>(data);
  auto out = std::make_shared<PromiseReply>();
  out->result = gst_promise_wait(promise);  // already settled: returns at once
  if (out->result == GST_PROMISE_RESULT_REPLIED) {
    const GstStructure* reply = gst_promise_get_reply(promise);
    // The reply belongs to the promise, so a copy has to outlive it. Results other than REPLIED
    // leave it null.
    if (reply) out->reply = gst_structure_copy(reply);
  }
  // A refused send means that nobody will take the copy, for example after a timeout, so it is
  // freed here.
  if (!(*channel)->try_send(boost::system::error_code{}, out) && out->reply) gst_structure_free(out->reply);
}

void free_channel(gpointer data) { delete static_cast<std::shared_ptr<ReplyChannel>*>(data); }

}  // namespace

awaitable<Result<StructurePtr>> await_promise(std::function<void(GstPromise*)> start,
                                              std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto channel = std::make_shared<ReplyChannel>(ex, 1);
  GstPromise* promise =
      gst_promise_new_with_change_func(&on_promise_changed, new std::shared_ptr<ReplyChannel>(channel), &free_channel);
  start(promise);
  // Our reference ends here, so an operation still running must hold its own. free_channel deletes
  // the callback's shared_ptr along with the promise.
  gst_promise_unref(promise);

  asio::steady_timer timer(ex, timeout);
  boost::system::error_code ec, timer_ec;
  // Redirected errors let either side count as finished instead of throwing; index 1 means that
  // the timer won.
  auto outcome = co_await (channel->async_receive(asio::redirect_error(asio::use_awaitable, ec)) ||
                           timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_ec)));
  channel->close();
  if (outcome.index() == 1) {
    co_return fail(fmt::format("WebRTC operation timed out after {} ms", timeout.count()));
  }
  auto reply = std::get<0>(std::move(outcome));
  if (ec || !reply) co_return fail("WebRTC operation abandoned");
  // Taken over before the checks below, so that their early returns free the copy too.
  StructurePtr structure(reply->reply);
  if (reply->result != GST_PROMISE_RESULT_REPLIED) co_return fail("WebRTC operation interrupted");
  // An answered promise can still carry a failure in its "error" field. A reply without a
  // structure counts as success and returns null.
  if (structure && gst_structure_has_field(structure.get(), "error")) {
    GError* error = nullptr;
    gst_structure_get(structure.get(), "error", G_TYPE_ERROR, &error, nullptr);
    std::string message = error ? error->message : "WebRTC operation failed";
    if (error) g_error_free(error);
    co_return fail(message);
  }
  co_return structure;
}

}  // namespace kestro::gst
