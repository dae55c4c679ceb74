#include "ui/dialogs/feedback_dialog.hpp"

#include "ui/kit/elements.hpp"
#include "ui/lookup_windows/lookup_surface.hpp"
#include "ui/shell/main_window.hpp"
#include "util/rfc3339.hpp"

#include <gm-log/log.hpp>
#include <velm-qt/velm_qt.hpp>

#include <QDialog>
#include <QLayout>
#include <QPlainTextEdit>
#include <QPointer>

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <limits>

namespace glimmary::ui::feedback_dialog {

namespace {

using feedback::store::FeedbackPhase;
using feedback::store::FeedbackStore;
namespace fb = server::feedback;

std::unique_ptr<BoxNode> notice(std::string_view id, std::string_view title,
                                std::optional<std::string_view> detail) {
  auto box = column(id, title);
  box->gap(4);
  box->add(text(title, {.weight = 500}));
  if (detail) box->add(text(*detail, muted({.size_px = 14 * 0.875})));
  return box;
}

class FeedbackDialog final : public QDialog {
 public:
  FeedbackDialog(QWidget& parent, Handles handles, velm::App& app)
      : QDialog(&parent), handles_(std::move(handles)), app_(app), view_(*this) {
    setAttribute(Qt::WA_DeleteOnClose);
    setModal(true);
    velm_qt::set_element(*this, "feedback-dialog", "Send feedback");

    // Store changes are drawn once per turn of the loop, however many come in it.
    scheduler_ =
        std::make_unique<view::RenderScheduler>(app.dispatcher(), *this, [this] { render(); });
    const auto on_change = [self = QPointer<FeedbackDialog>(this)](velm::App&) {
      if (self) self->scheduler_->request();
    };
    subscriptions_.push_back(app.observe(handles_.feedback, on_change));
    subscriptions_.push_back(app.observe(handles_.account, on_change));
    subscriptions_.push_back(app.observe(handles_.history, on_change));
    render();
  }

  // Escape, the window's close control and Cancel/Close all end here.
  void reject() override {
    app_.update(handles_.feedback, [](FeedbackStore& s, auto& cx) { s.reset(cx); });
    QDialog::reject();
  }

 private:
  bool signed_in() const { return app_.read(handles_.account).cached_session_token().has_value(); }
  const FeedbackPhase& phase() const { return app_.read(handles_.feedback).phase(); }
  bool can_send() const {
    const auto* ready = phase().get<FeedbackPhase::Ready>();
    return ready && ready->availability.can_submit;
  }

  void render() {
    const bool in = signed_in();
    const QString title =
        in ? QStringLiteral("Send feedback") : QStringLiteral("Sign in to send feedback");
    setWindowTitle(title);
    // 480 px at the 14 px root size: the dialog grows with the theme's text size.
    setFixedWidth(len(480));
    layout()->setContentsMargins(len(24), len(24), len(24), len(24));
    auto content = column();
    content->gap(16);
    content->add(
        text(title.toStdString(), {.size_px = 16, .weight = 600}, "feedback-dialog-title"));
    auto body = column();
    body->add(describe_body(in));
    content->add(std::move(body));
    content->add(describe_footer(in));
    rendering_ = true;
    view_.render(std::move(content));
    rendering_ = false;
  }

  Element describe_body(bool in) {
    if (!in) {
      return notice("feedback-signed-out",
                    "Sign in with the account you use in Glimmary, then send us a note.", {});
    }
    const FeedbackPhase& p = phase();
    if (p.is<FeedbackPhase::Idle>() || p.is<FeedbackPhase::Checking>()) {
      return notice("feedback-checking", "Checking feedback availability...", {});
    }
    const auto* ready = p.get<FeedbackPhase::Ready>();
    if (ready != nullptr && !ready->availability.can_submit) {
      return notice("feedback-limit", "Feedback limit reached",
                    fmt::format("Try again {}.", retry_text(ready->availability.retry_after)));
    }
    if (ready != nullptr || p.is<FeedbackPhase::Submitting>()) {
      // The form sits at the same place while it is sent, so that its input is the same widget.
      auto stack = column();
      stack->gap(8);
      if (ready != nullptr && ready->attachment_error) {
        stack->add(notice("feedback-attachment-failed", "Could not attach the full screenshot",
                          *ready->attachment_error));
      }
      stack->add(describe_form(ready == nullptr));
      return stack;
    }
    if (p.is<FeedbackPhase::Sent>()) {
      return notice("feedback-sent", "Feedback sent", "Thanks. We will read it soon.");
    }
    return notice("feedback-failed", "Could not send feedback",
                  p.get<FeedbackPhase::Failed>()->text);
  }

  // The message input: made once, it keeps the focus, the text cursor and the selection; what
  // the user typed survives every render (and the form leaving and coming back).
  Element describe_message() {
    QPointer<FeedbackDialog> self(this);
    auto input = view::custom(
        "feedback-message-input",
        [self]() -> QWidget* {
          auto* edit = new QPlainTextEdit();
          edit->setPlaceholderText(QStringLiteral("Tell us what happened, or what you expected."));
          edit->setFixedHeight(132);
          QObject::connect(edit, &QPlainTextEdit::textChanged, edit, [self, edit] {
            if (!self) return;
            self->message_ = edit->toPlainText();
            // The Send button follows the message (not while a render puts the text back).
            if (!self->rendering_) self->render();
          });
          return edit;
        },
        [self](QWidget& widget) {
          auto& edit = static_cast<QPlainTextEdit&>(widget);
          if (self && edit.toPlainText() != self->message_) edit.setPlainText(self->message_);
        });
    input->set_element("feedback-message", "Feedback message");
    return input;
  }

  Element describe_form(bool disabled) {
    auto form = column("feedback-form", "Feedback form");
    form->gap(16);
    form->add(text("Tell us what is not working, or what could feel better.",
                   muted({.size_px = 14 * 0.875}), "feedback-form-subtitle"));
    auto field = column("feedback-message-field", "Feedback message");
    field->gap(8);
    field->add(text("Message", muted({.weight = 600})));
    field->add(describe_message());
    form->add(std::move(field));
    auto attachments = column("feedback-attachments", "Feedback attachments");
    attachments->gap(8);
    const bool history_empty = app_.read(handles_.history).entries().empty();
    const auto checkbox = [this](const char* id, const char* label, bool& value, bool off) {
      auto box = check_box(id, label, value);
      box->setEnabled(!off);
      box->on_toggled([this, &value](bool checked) {
        value = checked;
        // What the boxes allow depends on each other's state (an unchecked last-lookup box over
        // an empty history cannot be checked again): draw again once the click is over.
        QMetaObject::invokeMethod(
            this,
            [self = QPointer<FeedbackDialog>(this)] {
              if (self) self->render();
            },
            Qt::QueuedConnection);
      });
      return box;
    };
    attachments->add(checkbox("feedback-include-details", "Include app and device details",
                              include_details_, disabled));
    attachments->add(checkbox("feedback-include-last-lookup",
                              "Include last lookup and full screenshot", include_last_lookup_,
                              disabled || (history_empty && !include_last_lookup_)));
    form->add(std::move(attachments));
    return form;
  }

  Element describe_footer(bool in) {
    auto footer = row("feedback-dialog-footer");
    footer->gap(8);
    footer->add_stretch();
    const char* cancel_label = in && can_send() ? "Cancel" : "Close";
    auto cancel = button("feedback-cancel", cancel_label, {}, {}, "ghost");
    cancel->on_click([this] { reject(); });
    footer->add(std::move(cancel));
    if (!in) {
      auto sign_in =
          button("feedback-sign-in", "Sign in", "Sign in to send feedback", {}, "primary");
      sign_in->on_click([this] {
        app_.update(handles_.account, [](auto& s, auto& cx) { s.start_sign_in(cx); });
        accept();  // the feedback store is left as it is
      });
      footer->add(std::move(sign_in));
      return footer;
    }
    const bool submitting = phase().is<FeedbackPhase::Submitting>();
    if (!can_send() && !submitting) return footer;
    if (submitting) {
      // The kit's loading state: the button keeps its label, disabled, beside a spinner.
      auto loading = lookup_surface::describe_spinner(theme_color("muted.foreground"), len(16));
      loading->set_element("feedback-send-loading", "Sending feedback");
      footer->add(std::move(loading), 0, Qt::AlignVCenter);
    }
    auto send = button("feedback-send", "Send feedback", "Send feedback message", {}, "primary");
    send->setEnabled(!submitting && !message_.trimmed().isEmpty());
    send->on_click([this] { send_message(); });
    footer->add(std::move(send));
    return footer;
  }

  void send_message() {
    const auto& history = app_.read(handles_.history);
    LatestRun latest;
    if (const auto& run = app_.read(handles_.lookup_flow).run()) {
      latest.run = &app_.read(*run);
      latest.entry_id = history.entry_id_for_snapshot(latest.run->snapshot.snapshot_id);
    }
    auto submission =
        build_submission(message_.toStdString(), include_last_lookup_, history.entries(), latest);
    if (!submission) return;
    app_.update(handles_.feedback, [&](FeedbackStore& s, auto& cx) {
      s.submit(std::move(*submission), include_details_, cx);
    });
    // The press shows at once; the store's later changes are drawn once per turn of the loop.
    render();
  }

  Handles handles_;
  velm::App& app_;
  view::ViewRoot view_;
  QString message_;
  bool rendering_ = false;
  std::unique_ptr<view::RenderScheduler> scheduler_;
  bool include_details_ = false;
  bool include_last_lookup_ = false;
  std::vector<velm::Subscription> subscriptions_;
};

}  // namespace

std::string retry_text(const std::optional<std::string>& retry_after) {
  if (!retry_after) return "later";
  auto parsed = util::rfc3339::parse(*retry_after);
  if (!parsed) return "later";
  const std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(*parsed));
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) return "later";
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("after {} {}, {}:{:02}", kMonths[local.tm_mon], local.tm_mday, local.tm_hour,
                     local.tm_min);
}

std::string answer_text(const HistoryEntryDetail& detail) {
  std::vector<std::string_view> lines{detail.term};
  const auto ascii_lower = [](std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
  };
  std::string also;
  if (const auto& ai = detail.ai_context) {
    lines.emplace_back("AI Context");
    if (ai->entry && ascii_lower(*ai->entry) != ascii_lower(detail.term))
      lines.push_back(*ai->entry);
    if (ai->translation) lines.push_back(*ai->translation);
    if (!ai->alternatives.empty()) {
      also = fmt::format("Also: {}", fmt::join(ai->alternatives, ", "));
      lines.push_back(also);
    }
    if (ai->explanation) lines.push_back(*ai->explanation);
  }
  for (const auto& item : detail.dictionary_items) {
    lines.push_back(item.title);
    // Line by line: a carriage return before a line feed goes, empty lines stay.
    std::string_view rest = item.answer_lines;
    while (!rest.empty()) {
      const std::size_t feed = rest.find('\n');
      std::string_view line = rest.substr(0, feed);
      if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
      lines.push_back(line);
      rest = feed == std::string_view::npos ? std::string_view{} : rest.substr(feed + 1);
    }
  }
  lines.push_back(detail.language_pair);
  return fmt::format("{}", fmt::join(lines, "\n"));
}

std::optional<feedback::store::FeedbackSubmission> build_submission(
    std::string_view message, bool include_last_lookup,
    const std::vector<history::store::HistoryEntry>& entries, LatestRun latest) {
  const QString trimmed =
      QString::fromUtf8(message.data(), static_cast<qsizetype>(message.size())).trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  feedback::store::FeedbackSubmission submission{.message = trimmed.toStdString()};
  if (!include_last_lookup) return submission;
  if (entries.empty()) {
    submission.last_lookup =
        fb::AttachmentUnavailable{"Last lookup is unavailable. Uncheck the attachment to send."};
    return submission;
  }
  const auto& entry = entries.front();
  fb::AttachmentIncluded included;
  included.last_lookup.term = entry.answer.term;
  included.last_lookup.source_language = entry.source_language;
  included.last_lookup.target_language = entry.target_language;
  if (entry.source_context) {
    included.last_lookup.source_app_name = entry.source_context->app_name;
    included.last_lookup.source_window_title = entry.source_context->window_title;
  }
  included.last_lookup.captured_at = util::rfc3339::format_utc(entry.captured_at, "Z");
  included.last_lookup.result_text = answer_text(HistoryEntryDetail::from_entry(
      entry,
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now())));
  if (latest.run != nullptr && latest.entry_id == entry.id) {
    const auto& run = *latest.run;
    if (run.ai_context_enabled) included.last_lookup.ai_trace_id = run.ai_trace_id();
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    for (const auto& timing : run.timings) {
      included.timings.push_back(
          {timing.label, timing.ms > kMax ? kMax : static_cast<std::uint64_t>(timing.ms)});
    }
  }
  included.screenshot_path = entry.capture_path;
  submission.last_lookup = std::move(included);
  return submission;
}

QWidget* open(QWidget& parent, Handles handles, velm::App& app) {
  const bool signed_in = app.read(handles.account).cached_session_token().has_value();
  if (signed_in) {
    app.update(handles.feedback, [](FeedbackStore& s, auto& cx) { s.check_availability(cx); });
  }
  gm_log::info(kTarget, "Feedback dialog opened",
               {{"operation", "feedback_dialog_open"},
                {"signed_in", signed_in},
                {"user_event", "Opened the feedback dialog."}});
  auto* dialog = new FeedbackDialog(parent, std::move(handles), app);
  // open(), not exec(): no nested event loop.
  dialog->open();
  return dialog;
}

}  // namespace glimmary::ui::feedback_dialog

namespace glimmary::ui::main_window {

void MainWindow::open_feedback_dialog(velm::Context<MainWindow>& cx) {
  QWidget* parent = window();
  if (parent == nullptr) return;
  const auto& stores = inputs_.stores;
  feedback_dialog::open(
      *parent, {stores.feedback, stores.account, stores.history, stores.lookup_flow}, cx.app());
  cx.notify();
}

}  // namespace glimmary::ui::main_window
