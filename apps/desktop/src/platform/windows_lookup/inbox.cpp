#include "platform/windows_lookup/inbox.hpp"

#include <gm-log/log.hpp>

#include <fmt/format.h>

#include <sys/eventfd.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace glimmary::platform::windows_lookup {

PresentationBox box_presentation(NativeLookupPresentation presentation,
                                 std::function<void()> on_release) {
  return PresentationBox(new NativeLookupPresentation(std::move(presentation)),
                         PresentationRelease{std::move(on_release)});
}

std::optional<std::uint64_t> NativeLookupCommand::id() const {
  return std::visit(
      [](const auto& command) -> std::optional<std::uint64_t> {
        if constexpr (requires { command.id; }) {
          return command.id;
        } else {
          return std::nullopt;
        }
      },
      value);
}

void emit_event(const EventSender& events, NativeLookupEvent event) {
  if (!events.send(std::move(event))) {
    gm_log::debug(kInboxTarget, "Native event receiver has shut down",
                  {{"operation", "winui_event"}});
  }
}

std::expected<std::shared_ptr<NativeLookupInbox>, std::string> NativeLookupInbox::create() {
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return std::unexpected(fmt::format("Create native wake: {}", std::strerror(errno)));
  return std::shared_ptr<NativeLookupInbox>(new NativeLookupInbox(fd));
}

NativeLookupInbox::~NativeLookupInbox() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

std::expected<void, std::string> NativeLookupInbox::post(NativeLookupCommand command) {
  {
    std::lock_guard lock(mutex_);
    // A refused command (and its presentation) is released when it leaves this function.
    if (stopped_) return std::unexpected(std::string(kInboxStopped));
    using Update = NativeLookupCommand::Update;
    using Relayout = NativeLookupCommand::Relayout;
    const NativeLookupCommand* back = queue_.empty() ? nullptr : &queue_.back();
    const auto same = [&](auto tag_of) {
      using T = decltype(tag_of);
      const T* incoming = std::get_if<T>(&command.value);
      const T* queued = back != nullptr ? std::get_if<T>(&back->value) : nullptr;
      return incoming != nullptr && queued != nullptr && incoming->id == queued->id;
    };
    if (same(Update{})) {
      queue_.pop_back();
      queue_.push_back(std::move(command));
    } else if (!same(Relayout{})) {
      queue_.push_back(std::move(command));
    }
  }
  if (thread_id_.load() == 0) return {};
  const std::uint64_t one = 1;
  if (::write(wake_fd_, &one, sizeof one) < 0 && errno != EAGAIN) {
    return std::unexpected(fmt::format("Wake native lookup thread: {}", std::strerror(errno)));
  }
  return {};
}

std::optional<NativeLookupCommand> NativeLookupInbox::take() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  NativeLookupCommand command = std::move(queue_.front());
  queue_.pop_front();
  return command;
}

void NativeLookupInbox::stop() {
  std::deque<NativeLookupCommand> released;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    released.swap(queue_);
    released.clear();
  }
  thread_id_.store(0);
}

void NativeLookupInbox::consume_wake() {
  std::uint64_t count = 0;
  [[maybe_unused]] const auto n = ::read(wake_fd_, &count, sizeof count);
}

std::vector<std::pair<std::uint8_t, std::uint64_t>> NativeLookupInbox::queued() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::uint8_t, std::uint64_t>> out;
  for (const auto& command : queue_) out.emplace_back(command.tag(), command.id().value_or(0));
  return out;
}

bool NativeLookupInbox::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

}  // namespace glimmary::platform::windows_lookup
