#include "platform/qt_messages.hpp"

// gm-log comes before Qt, whose keyword macros would rewrite its names.
#include <gm-log/log.hpp>

#include <QString>
#include <QtGlobal>
#ifdef emit
#undef emit
#endif

#include <cstring>
#include <string>

namespace glimmary::platform::qt_messages {

namespace {

gm_log::Level level_of(QtMsgType type) {
  switch (type) {
    case QtDebugMsg:
      return gm_log::Level::Debug;
    case QtInfoMsg:
      return gm_log::Level::Info;
    case QtWarningMsg:
      return gm_log::Level::Warn;
    case QtCriticalMsg:
    case QtFatalMsg:
      return gm_log::Level::Error;
  }
  return gm_log::Level::Warn;
}

void handle(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  const char* category = context.category;
  const std::string target = category == nullptr || std::strcmp(category, "default") == 0
                                 ? std::string("qt")
                                 : std::string(category);
  const gm_log::Level level = level_of(type);
  // Qt aborts after a fatal message returns, so that one is always recorded.
  if (type != QtFatalMsg && !gm_log::enabled(level, target)) return;
  gm_log::Event event;
  event.level = level;
  event.target = target;
  event.message = text.toStdString();
  event.fields.push_back({"operation", "qt_message"});
  if (context.file != nullptr) {
    event.fields.push_back({"file", context.file});
    event.fields.push_back({"line", context.line});
  }
  gm_log::emit(std::move(event));
}

}  // namespace

void route_to_log() {
  qInstallMessageHandler(handle);
}

}  // namespace glimmary::platform::qt_messages
