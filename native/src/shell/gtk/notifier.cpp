#include "shell/gtk/notifier.h"

#include <cstring>
#include <memory>

#include "common/text.h"
#include "shell/gtk/markup.h"

namespace ostrand::shell::gtk {

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

std::string take_message(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

}  // namespace

Notifier::Notifier(std::string app_name, std::chrono::milliseconds timeout)
    : app_name_(decode_utf8_lossy(app_name)), timeout_ms_(static_cast<int>(timeout.count())) {}

void Notifier::notify(std::string title, std::string body, Done done) {
  if (!bus_) {
    // The bus connection GApplication already holds when there is a session bus; no call to the
    // notification server is made here.
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus_) {
      if (done) done(failure("no session bus for notifications: " + take_message(error)));
      return;
    }
  }
  Notice notice{std::move(title), std::move(body), std::move(done)};
  if (caps_ == Caps::known) return send(std::move(notice));
  waiting_.push_back(std::move(notice));
  if (caps_ == Caps::asking) return;
  caps_ = Caps::asking;
  g_dbus_connection_call(bus_, kName, kPath, kName, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                         G_DBUS_CALL_FLAGS_NONE, timeout_ms_, nullptr, on_capabilities, this);
}

// The notifier lives as long as the application, so `self` outlives every call.
void Notifier::on_capabilities(GObject* source, GAsyncResult* result, gpointer self_ptr) {
  auto* self = static_cast<Notifier*>(self_ptr);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply) {
    GVariantIter* caps = nullptr;
    const gchar* cap = nullptr;
    g_variant_get(reply, "(as)", &caps);
    while (g_variant_iter_next(caps, "&s", &cap))
      if (std::strcmp(cap, "body-markup") == 0) self->body_markup_ = true;
    g_variant_iter_free(caps);
    g_variant_unref(reply);
    self->caps_ = Caps::known;
  } else {
    // Asked again with the next notice: a server may come later. These go out as plain text.
    g_error_free(error);
    self->caps_ = Caps::unknown;
  }
  std::deque<Notice> waiting;
  waiting.swap(self->waiting_);
  for (auto& n : waiting) self->send(std::move(n));
}

void Notifier::send(Notice notice) {
  // The summary is plain text by the protocol; the body is markup only on servers that say so,
  // and is then escaped to stay plain text.
  std::string summary = decode_utf8_lossy(notice.title);
  std::string text = body_markup_ ? escape_markup(notice.body) : decode_utf8_lossy(notice.body);
  GVariantBuilder actions, hints;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  GVariant* args = g_variant_new("(susssasa{sv}i)", app_name_.c_str(), 0u, "", summary.c_str(), text.c_str(),
                                 &actions, &hints, -1);
  auto* done = notice.done ? new Done(std::move(notice.done)) : nullptr;
  g_dbus_connection_call(bus_, kName, kPath, kName, "Notify", args, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                         timeout_ms_, nullptr, on_notified, done);
}

void Notifier::on_notified(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Done> done(static_cast<Done*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  Result<void> outcome;
  if (reply)
    g_variant_unref(reply);
  else
    outcome = failure(take_message(error));
  if (done && *done) (*done)(outcome);
}

}  // namespace ostrand::shell::gtk
