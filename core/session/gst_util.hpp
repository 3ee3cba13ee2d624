#pragma once
// Small helpers around the GStreamer C API: one-time initialisation, owning pointers,
// promises awaited from a task, and signal connections that survive their target.

#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif
#include <gst/gst.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/async.hpp"
#include "common/error.hpp"

namespace kestro::gst {

// gst_init once per process; an error when a required element is missing.
Result<void> ensure_initialized();

// Owns one reference of a GObject: GStreamer's objects (elements, pads, buses, clocks,
// data channels) and plain GObjects (the ICE agent's) alike.
struct ObjectUnref {
  void operator()(gpointer object) const {
    if (!object) return;
    if (GST_IS_OBJECT(object)) {
      gst_object_unref(object);
    } else {
      g_object_unref(object);
    }
  }
};
template <class T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

// For a pad probe on buffers and buffer lists: drops the buffer, or each buffer of the
// list, for which drop(buffer) is true.
template <class Drop>
GstPadProbeReturn drop_buffers_where(GstPadProbeInfo* info, Drop&& drop) {
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
    return drop(GST_PAD_PROBE_INFO_BUFFER(info)) ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
  }
  GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
  if (!list) return GST_PAD_PROBE_OK;
  list = gst_buffer_list_make_writable(list);
  GST_PAD_PROBE_INFO_DATA(info) = list;
  for (guint i = 0; i < gst_buffer_list_length(list);) {
    if (drop(gst_buffer_list_get(list, i))) {
      gst_buffer_list_remove(list, i, 1);
    } else {
      ++i;
    }
  }
  return GST_PAD_PROBE_OK;
}

// The object an object-valued property holds (a new reference), or null.
template <class T = GObject>
ObjectPtr<T> object_property(gpointer object, const char* name) {
  T* value = nullptr;
  g_object_get(object, name, &value, nullptr);
  return ObjectPtr<T>(value);
}

struct StructureFree {
  void operator()(GstStructure* s) const {
    if (s) gst_structure_free(s);
  }
};
using StructurePtr = std::unique_ptr<GstStructure, StructureFree>;

// Starts an operation with a fresh promise and waits for its reply without blocking
// a thread. The reply (possibly empty) is copied; a reply that holds an "error" field
// or a promise that was interrupted or expired gives an error. Gives up after timeout.
awaitable<Result<StructurePtr>> await_promise(std::function<void(GstPromise*)> start,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(15));

// Connects a handler whose user data is a weak reference: the handler runs only while
// the target lives, and the reference is freed with the connection.
template <class T>
struct WeakRef {
  std::weak_ptr<T> target;
  static void destroy(gpointer data, GClosure*) { delete static_cast<WeakRef*>(data); }
};

template <class T>
gulong connect_weak(gpointer instance, const char* signal, GCallback callback, std::weak_ptr<T> target) {
  return g_signal_connect_data(instance, signal, callback, new WeakRef<T>{std::move(target)}, &WeakRef<T>::destroy,
                               GConnectFlags(0));
}

template <class T>
std::shared_ptr<T> lock_weak(gpointer data) {
  return static_cast<WeakRef<T>*>(data)->target.lock();
}

}  // namespace kestro::gst
