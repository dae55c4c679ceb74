#include "debug/diagnostics.hpp"

#include "debug/library_logs.hpp"
#include "util/files.hpp"
#include "util/unicode_text.hpp"

#include <gm-log/writer.hpp>

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>

namespace glimmary::debug::diagnostics {
namespace {

class FeedSink : public gm_log::Sink {
 public:
  explicit FeedSink(std::shared_ptr<DebugEventFeed> feed) : feed_(std::move(feed)) {}
  void write(const gm_log::Event& event) override {
    if (const auto* f = event.field("user_event")) feed_->push(f->value.text());
  }

 private:
  std::shared_ptr<DebugEventFeed> feed_;
};

// The writer lives for the whole process; shutdown_tracing drains it before exit.
std::mutex g_writer_mutex;
std::shared_ptr<gm_log::NonBlockingWriter> g_writer;

}  // namespace

void DebugEventFeed::push(std::string text) {
  std::lock_guard lock(mutex_);
  if (entries_.size() >= kCapacity) entries_.pop_front();
  entries_.push_back(std::move(text));
}

std::string DebugEventFeed::latest() const {
  std::lock_guard lock(mutex_);
  return entries_.empty() ? std::string("No events yet.") : entries_.back();
}

ChosenFilter filter_from_env(std::string_view text, std::string_view source) {
  auto parsed = gm_log::Filter::parse(text);
  if (parsed) return {std::move(*parsed), std::string(text), std::string(source), std::nullopt};
  auto fallback = gm_log::Filter::parse(kDefaultFilter);
  return {std::move(*fallback), std::string(kDefaultFilter), "Default",
          FilterOverrideError{std::string(source), std::string(text), parsed.error()}};
}

ChosenFilter choose_filter(const EnvLookup& env) {
  for (std::string_view name : {kProgramFilterVariable, gm_log::kStandardFilterVariable}) {
    auto value = env(name);
    if (value && util::unicode_text::is_valid_utf8(*value) && !util::unicode_text::is_blank(*value))
      return filter_from_env(*value, name);
  }
  return {*gm_log::Filter::parse(kDefaultFilter), std::string(kDefaultFilter), "Default",
          std::nullopt};
}

std::optional<std::string> process_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

std::shared_ptr<DebugEventFeed> init_tracing(const std::filesystem::path& logs_dir) {
  return init_tracing(logs_dir, process_env);
}

std::shared_ptr<DebugEventFeed> init_tracing(const std::filesystem::path& logs_dir,
                                             const EnvLookup& env) {
  auto feed = std::make_shared<DebugEventFeed>();
  ChosenFilter chosen = choose_filter(env);

  std::optional<std::string> file_error;
  std::shared_ptr<gm_log::NonBlockingWriter> writer;
  if (std::error_code ec = util::files::create_private_dirs(logs_dir)) {
    file_error = fmt::format("failed to create {}: {}", logs_dir.string(), ec.message());
  } else {
    auto file = gm_log::RollingFile::open(logs_dir, std::string(kLogFilePrefix), kLogFilesKept, {},
                                          {kLogFileBytes, kLogFolderBytes});
    if (!file) {
      file_error = fmt::format("failed to initialize {}: {}", logs_dir.string(), file.error());
    } else {
      writer = std::make_shared<gm_log::NonBlockingWriter>(std::move(*file), kWriterQueueLines);
    }
  }

  auto no_color = env("NO_COLOR");
  const bool colour = !(no_color && !no_color->empty());

  gm_log::Subscriber subscriber;
  subscriber.filter = [filter = chosen.filter](gm_log::Level level, std::string_view target) {
    return filter.enabled(level, target);
  };
  subscriber.sinks.push_back(std::make_shared<gm_log::ConsoleSink>(stdout, colour));
  if (writer) subscriber.sinks.push_back(std::make_shared<gm_log::FileSink>(writer));
  subscriber.sinks.push_back(std::make_shared<FeedSink>(feed));
  if (!gm_log::install(std::move(subscriber))) {
    if (writer) writer->shutdown();
    return feed;
  }
  {
    std::lock_guard lock(g_writer_mutex);
    g_writer = writer;
  }
  library_logs::route_to_log();

  if (writer) {
    gm_log::debug(kTarget, "Desktop VELM tracing initialized",
                  {{"operation", "diagnostics_init"},
                   {"filter", chosen.text},
                   {"source", chosen.source},
                   {"log_dir", logs_dir.string()},
                   {"log_file_prefix", kLogFilePrefix}});
  } else {
    gm_log::debug(
        kTarget, "Desktop VELM tracing initialized",
        {{"operation", "diagnostics_init"}, {"filter", chosen.text}, {"source", chosen.source}});
    gm_log::warn(kTarget, "Desktop VELM file logging unavailable",
                 {{"operation", "diagnostics_file_log_init"}, {"error", *file_error}});
  }
  if (chosen.rejected) {
    gm_log::warn(kTarget, "Ignoring invalid tracing filter override",
                 {{"operation", "diagnostics_filter"},
                  {"env", chosen.rejected->env},
                  {"value", chosen.rejected->value},
                  {"error", chosen.rejected->error},
                  {"fallback_filter", kDefaultFilter}});
  }
  return feed;
}

void shutdown_tracing() {
  std::shared_ptr<gm_log::NonBlockingWriter> writer;
  {
    std::lock_guard lock(g_writer_mutex);
    writer = g_writer;
  }
  if (writer) writer->shutdown();
}

}  // namespace glimmary::debug::diagnostics
