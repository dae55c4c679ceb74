#include "platform/monitor_names.hpp"

#include <QByteArray>
#include <QGuiApplication>

#include <xcb/xcb.h>

#include <cstdlib>
#include <map>

namespace glimmary::platform::monitor_names {

std::uint64_t monitor_id(const QString& name) {
  static std::map<QString, std::uint64_t> atoms;
  if (auto it = atoms.find(name); it != atoms.end()) return it->second;
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  xcb_connection_t* connection = x11 != nullptr ? x11->connection() : nullptr;
  if (connection == nullptr) return 0;
  const QByteArray bytes = name.toUtf8();
  auto* reply = xcb_intern_atom_reply(
      connection,
      xcb_intern_atom(connection, 1, static_cast<std::uint16_t>(bytes.size()), bytes.data()),
      nullptr);
  if (reply == nullptr) return 0;
  const std::uint64_t id = reply->atom;
  std::free(reply);
  atoms.emplace(name, id);
  return id;
}

}  // namespace glimmary::platform::monitor_names
