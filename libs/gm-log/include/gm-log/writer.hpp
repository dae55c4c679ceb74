#pragma once

// Console and file outputs of the log facade: line formatting, a daily rolling file that keeps a
// fixed number of files, and a non-blocking writer thread behind a bounded queue.

#include "gm-log/log.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace gm_log {

// "2026-12-20T09:30:01.123456Z  INFO target: message name=value ..." (colours optional).
std::string format_line(const Event& event, bool colour);

// One file per UTC day, "<prefix>.YYYY-MM-DD", appended to. At open and whenever a day's file is
// begun, when `max_files` or more files beginning with the prefix are present, the oldest by
// creation time are deleted until max_files - 1 remain.
class RollingFile {
 public:
  using Now = std::function<std::chrono::system_clock::time_point()>;

  static std::expected<RollingFile, std::string> open(std::filesystem::path dir, std::string prefix,
                                                      std::size_t max_files, Now now = {});
  RollingFile(RollingFile&&) noexcept;
  RollingFile& operator=(RollingFile&&) noexcept;
  ~RollingFile();

  // Writes one line (a newline is added), rolling to a new day's file first when the day changed.
  void write_line(std::string_view line);
  void flush();
  const std::filesystem::path& current_path() const { return current_; }

 private:
  RollingFile() = default;
  std::expected<void, std::string> roll(const std::string& day);

  std::filesystem::path dir_;
  std::string prefix_;
  std::size_t max_files_ = 0;
  Now now_;
  std::string day_;
  std::filesystem::path current_;
  std::FILE* file_ = nullptr;
};

std::string utc_date(std::chrono::system_clock::time_point time);  // "YYYY-MM-DD"

// A dedicated thread that alone writes to the file. Lines are queued without blocking; when the
// queue holds `capacity` lines new ones are dropped and counted, and the count is written as a
// line of its own once the queue has drained.
class NonBlockingWriter {
 public:
  NonBlockingWriter(RollingFile file, std::size_t capacity);
  ~NonBlockingWriter();  // drains, flushes and joins
  NonBlockingWriter(const NonBlockingWriter&) = delete;
  NonBlockingWriter& operator=(const NonBlockingWriter&) = delete;

  bool try_push(std::string line);  // false when the line was dropped
  void shutdown();                  // drains, flushes and joins; idempotent
  std::size_t dropped_total() const;

  // For tests: hold the writer thread so the queue fills up.
  void pause(bool paused);

 private:
  void run();

  RollingFile file_;
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  std::size_t dropped_ = 0;
  std::size_t dropped_total_ = 0;
  bool stop_ = false;
  bool paused_ = false;
  std::thread thread_;
};

class ConsoleSink : public Sink {
 public:
  ConsoleSink(std::FILE* out, bool colour) : out_(out), colour_(colour) {}
  void write(const Event& event) override;

 private:
  std::FILE* out_;
  bool colour_;
};

class FileSink : public Sink {
 public:
  explicit FileSink(std::shared_ptr<NonBlockingWriter> writer) : writer_(std::move(writer)) {}
  void write(const Event& event) override;

 private:
  std::shared_ptr<NonBlockingWriter> writer_;
};

}  // namespace gm_log
