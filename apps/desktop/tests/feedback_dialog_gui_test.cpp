// The feedback dialog inside the real window, over a gRPC server of the test's own on loopback:
// signed out it offers the sign-in; signed in it follows the store from checking to the form to
// sent, and Send waits for a message that is more than white space.

#include "ui/dialogs/feedback_dialog.hpp"

#include "history/store_service.hpp"
#include "main_window_fixture.hpp"
#include "util/rfc3339.hpp"

#include <gm-log/log.hpp>
#include <velm/testing.hpp>

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>

#include <fmt/format.h>
#include <glimmary/v1/glimmary.grpc.pb.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <limits>
#include <mutex>

namespace glimmary::ui::main_window {
namespace {

using namespace std::chrono_literals;
using account::auth_session::SessionValidationOutcome;
using account::auth_session::ValidationReason;
using feedback::store::FeedbackPhase;
using main_window_test::Harness;
namespace v1 = glimmary::v1;

// Drives the real dialog's widgets, found by element id, against a loopback service with fixed
// allowances, then tests the functions behind its texts and submissions directly, without a window
// or server. A window test signs in if it needs a session, opens the dialog and runs the
// dispatcher until it is parked to reach the form. Results of calls land only in such a run, so
// checks placed between a click and the next run see the phase in between. Submitted messages are
// recorded under a mutex, because gRPC calls the handlers on threads of its own.
class FeedbackService final : public v1::GlimmaryService::Service {
 public:
  grpc::Status GetFeedbackAvailability(grpc::ServerContext*,
                                       const v1::GetFeedbackAvailabilityRequest*,
                                       v1::GetFeedbackAvailabilityResponse* response) override {
    response->mutable_availability()->set_can_submit(true);
    // A constant that is not counted down; with can_submit true it takes the dialog to a form that
    // may be sent. No lock is needed, as this handler touches only its own response.
    response->mutable_availability()->set_remaining_24h(2);
    return grpc::Status::OK;
  }
  grpc::Status SubmitFeedback(grpc::ServerContext*, const v1::SubmitFeedbackRequest* request,
                              v1::SubmitFeedbackResponse* response) override {
    std::lock_guard lock(mutex);
    // Keeps the message as it came over the wire, so a test can tell that the trimming was done
    // before sending.
    messages.push_back(request->message());
    response->set_id("fb-1");
    response->mutable_availability()->set_can_submit(true);
    response->mutable_availability()->set_remaining_24h(1);
    return grpc::Status::OK;
  }
  std::mutex mutex;
  std::vector<std::string> messages;
};

// Builds a new server, app and window for each test, signed out and with an empty history. The
// helpers leave the dispatcher alone except for sign_in(), so a test decides itself when the
// results of calls arrive.
class FeedbackDialogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // QApplication keeps references to argc and argv for as long as it lives, so both are static
    // instead of locals of this function.
    static int argc = 1;
    static char name[] = "feedback_dialog_gui_test";
    static char* argv[] = {name, nullptr};
    // Qt allows one application object per process. It is made only if there is none and is not
    // deleted here, so later suites can go on using it.
    if (QApplication::instance() == nullptr) new QApplication(argc, argv);
  }
  FeedbackDialogTest() {
    grpc::ServerBuilder builder;
    // Port 0 lets the system choose a free port, so parallel runs do not collide. The chosen
    // number is written to port by BuildAndStart(), so the endpoint below can be formatted only
    // after that call.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service);
    server = builder.BuildAndStart();
    harness.emplace(t.app,
                    Harness::Setup{.api_endpoint = fmt::format("http://127.0.0.1:{}", port)});
    harness->prepare_for_ready();
    // Work queued while the window was being built is finished here, so that a test body starts
    // from a settled state.
    t.dispatcher->run_until_parked();
  }
  ~FeedbackDialogTest() override {
    // The window and its stores go first, while the server can still answer them. Shutdown then
    // gives calls that are still running one second before they are cancelled.
    harness.reset();
    server->Shutdown(std::chrono::system_clock::now() + 1s);
  }

  // Puts a validated session straight into the account store without asking the server, which
  // implements only the two feedback calls. It acts on the current harness, so a test that
  // replaces the harness has to sign in again afterwards.
  void sign_in() {
    t.app.update(harness->stores.account, [](account::store::AccountStore& s, auto& cx) {
      s.start_session_validation(ValidationReason::Retry, cx);
      // The finish must name the check it belongs to. That id exists only once the start above has
      // run, so the two calls cannot change places.
      s.finish_session_validation(
          *s.active_check_id(), ValidationReason::Retry,
          {SessionValidationOutcome::Validated{"tok-1", {"u1", "Ada", "ada@example.com"}}}, cx);
    });
    t.dispatcher->run_until_parked();
  }
  QDialog* dialog() {
    // A widget given to deleteLater() lives on until its DeferredDelete event is delivered.
    // Delivering these events first keeps closed dialogs out of the search, and it also means that
    // a pointer to a widget awaiting deletion is dangling after this call.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    for (auto* d : harness->window().findChildren<QDialog*>()) {
      // A hidden dialog is still a child of the window, so visibility decides. With no visible
      // dialog the result is null, which is how the tests see that it was closed.
      if (d->isVisible()) return d;
    }
    return nullptr;
  }
  // Null means either that no dialog is open or that the dialog has no such button. A test for a
  // missing button therefore also checks something that needs the open dialog, such as its title
  // or a shown element.
  QPushButton* button(const char* id) {
    return dialog() ? velm_qt::find_element<QPushButton>(*dialog(), id) : nullptr;
  }
  // Needs an open dialog, as the pointer is used unchecked. A missing label gives a text that
  // matches no expected title, so the comparison fails readably.
  std::string title() {
    auto* label = velm_qt::find_element<QLabel>(*dialog(), "feedback-dialog-title");
    return label ? label->text().toStdString() : "<missing>";
  }
  bool shows(const char* id) { return velm_qt::find_element(*dialog(), id) != nullptr; }
  const FeedbackPhase& phase() { return t.app.read(harness->stores.feedback).phase(); }
  // Goes through the main window's own button, as a user would. The dispatcher is not run
  // afterwards, so a signed-in caller still finds the dialog checking. A failed assertion leaves
  // only this helper, not the test that called it.
  void open_dialog() {
    auto* b = velm_qt::find_element<QPushButton>(harness->window(), "send-feedback");
    ASSERT_NE(b, nullptr);
    b->click();
    ASSERT_NE(dialog(), nullptr);
  }

  // Members are destroyed in reverse order, so the service outlives the server, which holds only a
  // pointer to it.
  FeedbackService service;
  int port = 0;
  std::unique_ptr<grpc::Server> server;
  gm_log::Capture logs;
  velm::TestApp t;
  // Optional because it can be built only once the port is known, and so that a test can replace
  // it with one of another setup.
  std::optional<Harness> harness;
};

TEST_F(FeedbackDialogTest, SignedOutItOffersTheSignInAndChecksNothing) {
  open_dialog();
  EXPECT_EQ(title(), "Sign in to send feedback");
  EXPECT_TRUE(shows("feedback-signed-out"));
  ASSERT_NE(button("feedback-cancel"), nullptr);
  EXPECT_EQ(button("feedback-cancel")->text().toStdString(), "Close");
  ASSERT_NE(button("feedback-sign-in"), nullptr);
  EXPECT_EQ(button("feedback-sign-in")->accessibleName().toStdString(), "Sign in to send feedback");
  EXPECT_EQ(button("feedback-send"), nullptr);
  EXPECT_TRUE(logs.find("Feedback dialog opened",
                        {{"operation", "feedback_dialog_open"}, {"signed_in", "false"}}));
  // The first check raises the id to 1 even when it ends at once for want of a session, so 0 shows
  // that the dialog did not start one at all.
  EXPECT_EQ(t.app.read(harness->stores.feedback).check_id(), 0u);
  button("feedback-cancel")->click();
  EXPECT_EQ(dialog(), nullptr);
}

TEST_F(FeedbackDialogTest, SignedInItFollowsTheStoreFromCheckingToSent) {
  sign_in();
  open_dialog();
  EXPECT_EQ(title(), "Send feedback");
  // The availability answer waits for the dispatcher, so this is the state before any result:
  // there is nothing to send yet, and the only way out is Close.
  EXPECT_TRUE(shows("feedback-checking"));
  EXPECT_EQ(button("feedback-cancel")->text().toStdString(), "Close");
  EXPECT_EQ(button("feedback-send"), nullptr);

  // Delivers the allowance. Because can_submit is true, the form appears and the closing button
  // changes from Close to Cancel.
  t.dispatcher->run_until_parked();
  ASSERT_TRUE(phase().is<FeedbackPhase::Ready>()) << phase().name();
  ASSERT_TRUE(shows("feedback-form"));
  EXPECT_EQ(button("feedback-cancel")->text().toStdString(), "Cancel");
  ASSERT_NE(button("feedback-send"), nullptr);
  EXPECT_FALSE(button("feedback-send")->isEnabled());
  auto* message = velm_qt::find_element<QPlainTextEdit>(*dialog(), "feedback-message");
  ASSERT_NE(message, nullptr);
  // Spaces, a newline and a tab trim to nothing, so Send stays disabled although the input is not
  // empty.
  message->setPlainText(QStringLiteral("  \n\t "));
  EXPECT_FALSE(button("feedback-send")->isEnabled());
  // The history is empty: the last-lookup box cannot be checked.
  auto* last = velm_qt::find_element<QCheckBox>(*dialog(), "feedback-include-last-lookup");
  ASSERT_NE(last, nullptr);
  EXPECT_FALSE(last->isEnabled());
  // The white space at both ends is there to be trimmed: the service must receive "It works". Send
  // follows the text at once, without a run of the dispatcher.
  message->setPlainText(QStringLiteral("  It works \n"));
  ASSERT_TRUE(button("feedback-send")->isEnabled());
  button("feedback-send")->click();
  // The click moves the store to Submitting synchronously. The reply is held back until the next
  // run, which gives the checks below a stable view of the sending state.
  EXPECT_TRUE(phase().is<FeedbackPhase::Submitting>());
  EXPECT_FALSE(button("feedback-send")->isEnabled());
  // While sending, the button keeps its label beside the kit's loading spinner.
  EXPECT_EQ(button("feedback-send")->text().toStdString(), "Send feedback");
  EXPECT_TRUE(shows("feedback-send-loading"));
  EXPECT_FALSE(
      velm_qt::find_element<QCheckBox>(*dialog(), "feedback-include-details")->isEnabled());
  // 480 px at the root text size of 14 px, so it grows with the theme's text.
  EXPECT_EQ(dialog()->width(), ui::len(480));

  t.dispatcher->run_until_parked();
  ASSERT_TRUE(phase().is<FeedbackPhase::Sent>())
      << phase().name() << " "
      << (phase().get<FeedbackPhase::Failed>() ? phase().get<FeedbackPhase::Failed>()->text : "");
  EXPECT_TRUE(shows("feedback-sent"));
  EXPECT_EQ(button("feedback-send"), nullptr);
  {
    std::lock_guard lock(service.mutex);
    // Comparing the whole vector proves two things: the message arrived trimmed, and it was sent
    // exactly once.
    EXPECT_EQ(service.messages, std::vector<std::string>{"It works"});
  }
  button("feedback-cancel")->click();
  EXPECT_EQ(dialog(), nullptr);
  // Closing also resets the store, so the next opening does not start from the old Sent phase.
  EXPECT_TRUE(phase().is<FeedbackPhase::Idle>());
}

// Store changes are drawn at the next turn of the loop, once however many came in it, never
// inside the store's own notification.
TEST_F(FeedbackDialogTest, StoreChangesAreDrawnOncePerTurnOfTheLoop) {
  sign_in();
  open_dialog();
  t.dispatcher->run_until_parked();
  ASSERT_TRUE(shows("feedback-form"));
  // The reset makes the store idle at once, and the two bare notifications below add further
  // changes within the same turn.
  t.app.update(harness->stores.feedback,
               [](feedback::store::FeedbackStore& s, auto& cx) { s.reset(cx); });
  t.app.update(harness->stores.history, [](auto&, auto& cx) { cx.notify(); });
  t.app.update(harness->stores.account, [](auto&, auto& cx) { cx.notify(); });
  // The store has already changed, but the old form must still be on screen: drawing inside the
  // notification would have replaced it by now.
  EXPECT_TRUE(shows("feedback-form"));
  EXPECT_FALSE(shows("feedback-checking"));
  t.dispatcher->run_until_parked();
  // The idle store is drawn as checking while the account is signed in.
  EXPECT_TRUE(shows("feedback-checking"));
  EXPECT_FALSE(shows("feedback-form"));
}

// The message input is kept across renders: a change of another store and the form being sent
// leave its text, cursor, selection and focus as the user left them.
TEST_F(FeedbackDialogTest, TheMessageKeepsItsCursorSelectionAndFocusAcrossRenders) {
  sign_in();
  open_dialog();
  t.dispatcher->run_until_parked();
  ASSERT_TRUE(phase().is<FeedbackPhase::Ready>()) << phase().name();
  auto* message = velm_qt::find_element<QPlainTextEdit>(*dialog(), "feedback-message");
  ASSERT_NE(message, nullptr);
  // A widget has keyboard focus only in an active window, so activation comes before setFocus().
  dialog()->activateWindow();
  message->setFocus(Qt::MouseFocusReason);
  // Replacing the text puts the cursor back at the start, so the selection has to be made after
  // this.
  message->setPlainText(QStringLiteral("The word was cut"));
  QTextCursor selection = message->textCursor();
  // The anchor goes to 4 and the cursor to 8. In "The word was cut" the characters 4 to 7 are
  // "word", and the cursor ends behind them.
  selection.setPosition(4);
  selection.setPosition(8, QTextCursor::KeepAnchor);
  // textCursor() returned a copy, so moving it changes nothing in the widget until it is set back.
  message->setTextCursor(selection);
  // Some platforms do not activate a window during a test. Focus is therefore compared only if the
  // input really had it before the changes.
  const bool focused = message->hasFocus();

  const auto unchanged = [&] {
    // Comparing the pointers shows that it is the same widget; a rebuilt input holding the same
    // text would not pass.
    EXPECT_EQ(velm_qt::find_element<QPlainTextEdit>(*dialog(), "feedback-message"), message);
    EXPECT_EQ(message->toPlainText().toStdString(), "The word was cut");
    EXPECT_EQ(message->textCursor().selectedText().toStdString(), "word");
    EXPECT_EQ(message->textCursor().position(), 8);
    if (focused) {
      EXPECT_TRUE(message->hasFocus());
    }
  };
  t.app.update(harness->stores.history, [](auto&, auto& cx) { cx.notify(); });
  t.app.update(harness->stores.account, [](auto&, auto& cx) { cx.notify(); });
  unchanged();

  button("feedback-send")->click();
  ASSERT_TRUE(phase().is<FeedbackPhase::Submitting>());
  unchanged();
  EXPECT_FALSE(button("feedback-send")->isEnabled());
}

// A last-lookup box checked before the history was cleared can still be unchecked, and once it
// is, the dialog draws again: with nothing to attach it cannot be checked again.
TEST_F(FeedbackDialogTest, UncheckingTheLastLookupRedrawsWhatCanBeAttached) {
  // Replaces the fixture's harness, whose history is empty, with one that has sample entries. The
  // server stays the same, so the endpoint is passed again, and the steps of the constructor are
  // repeated for the new window.
  harness.emplace(t.app, Harness::Setup{.sample_history = true,
                                        .api_endpoint = fmt::format("http://127.0.0.1:{}", port)});
  harness->open_history();
  harness->prepare_for_ready();
  t.dispatcher->run_until_parked();
  sign_in();
  open_dialog();
  t.dispatcher->run_until_parked();
  ASSERT_TRUE(phase().is<FeedbackPhase::Ready>()) << phase().name();
  auto* last = velm_qt::find_element<QCheckBox>(*dialog(), "feedback-include-last-lookup");
  ASSERT_NE(last, nullptr);
  ASSERT_TRUE(last->isEnabled());
  last->click();
  EXPECT_TRUE(last->isChecked());
  t.app.update(harness->stores.history, [](history::store::HistoryService& s, auto& cx) {
    // Clearing is queued, so the entries are gone only after the dispatcher has run; the assertion
    // below makes sure of it before the box is examined.
    s.enqueue({history::store::HistoryOperation::Clear{}}, cx);
  });
  t.dispatcher->run_until_parked();
  ASSERT_TRUE(t.app.read(harness->stores.history).entries().empty());
  EXPECT_TRUE(last->isEnabled()) << "a checked box stays enabled so that it can be unchecked";
  last->click();
  // The redraw may wait in Qt's event queue as well as in the dispatcher, so both are emptied
  // before looking.
  QCoreApplication::sendPostedEvents();
  t.dispatcher->run_until_parked();
  EXPECT_FALSE(last->isChecked());
  // The box is enabled while there is an entry to attach or while it is checked. Now neither
  // holds, so it is disabled.
  EXPECT_FALSE(last->isEnabled());
}

// The result is in local time, so the zone is set to UTC to make the expected texts hold on any
// machine. The setting stays in force for the rest of the process.
TEST(FeedbackRetryText, FormatsTheLocalTimeOrSaysLater) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // A missing time and one that cannot be parsed both give "later". In the last case 8:30 at an
  // offset of +02:00 is 6:30 in UTC. Hours are not padded, minutes are, as 9:07 shows.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "later"},
      {"not a time", "later"},
      {"2026-03-05T09:07:00Z", "after Mar 5, 9:07"},
      {"2026-12-22T08:30:00+02:00", "after Dec 22, 6:30"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in.value_or("none"));
    EXPECT_EQ(feedback_dialog::retry_text(in), out);
  }
}

}  // namespace
}  // namespace glimmary::ui::main_window

namespace glimmary::ui::feedback_dialog {
namespace {

// The first argument is the message, the second asks for the last lookup, and the third lists the
// history entries with the newest first.
TEST(FeedbackSubmissionBuild, TrimsTheMessageAndDescribesTheNewestEntry) {
  namespace fb = server::feedback;
  EXPECT_FALSE(build_submission(" \n\t", false, {}).has_value());
  auto left_off = build_submission("  hi\n", false, {});
  ASSERT_TRUE(left_off);
  EXPECT_EQ(left_off->message, "hi");
  EXPECT_TRUE(std::holds_alternative<fb::AttachmentNotRequested>(left_off->last_lookup));

  // Asking for an attachment with an empty history still builds a submission. It carries the
  // reason as text, and the store refuses it with that text when it is submitted.
  auto none = build_submission("hi", true, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(std::get<fb::AttachmentUnavailable>(none->last_lookup).text,
            "Last lookup is unavailable. Uncheck the attachment to send.");

  history::store::HistoryEntry newest;
  newest.answer.term = "run";
  newest.source_language = "en";
  newest.target_language = "ja";
  newest.capture_path = "/data/history/1.png";
  newest.thumbnail_path = "/data/history/1-thumb.png";
  newest.captured_at = *util::rfc3339::parse("2026-12-21T19:00:00Z");
  newest.source_context = gm_source_context::SourceContext{"Editor", std::nullopt, "notes.txt"};
  // A copy that differs only in its term. As both have the same capture time, only the position in
  // the list can decide which one is attached.
  history::store::HistoryEntry older = newest;
  older.answer.term = "walk";
  auto attached = build_submission("hi", true, {newest, older});
  ASSERT_TRUE(attached);
  const auto& included = std::get<fb::AttachmentIncluded>(attached->last_lookup);
  EXPECT_EQ(included.last_lookup.term, "run");
  EXPECT_EQ(included.last_lookup.source_language, "en");
  EXPECT_EQ(included.last_lookup.target_language, "ja");
  EXPECT_EQ(included.last_lookup.source_app_name, "Editor");
  EXPECT_EQ(included.last_lookup.source_window_title, "notes.txt");
  EXPECT_EQ(included.last_lookup.captured_at, "2026-12-21T19:00:00Z");
  // The full capture is attached, not the thumbnail.
  EXPECT_EQ(included.screenshot_path, std::filesystem::path("/data/history/1.png"));
  // The answer text: the term, then the language pair (this entry has no AI context and no
  // dictionary result); no run, so no trace id and no timings.
  EXPECT_EQ(included.last_lookup.result_text, "run\nEnglish to Japanese");
  EXPECT_FALSE(included.last_lookup.ai_trace_id.has_value());
  EXPECT_TRUE(included.timings.empty());
}

TEST(FeedbackSubmissionBuild, TheLatestRunLendsItsTraceIdAndTimingsOnlyToItsOwnEntry) {
  namespace fb = server::feedback;
  velm::TestApp t;
  history::store::HistoryEntry entry;
  entry.id = 12;
  entry.answer.term = "run";
  entry.source_language = "en";
  entry.target_language = "en";
  entry.capture_path = "/data/history/12.png";
  lookup::model::LookupSnapshot snapshot;
  snapshot.snapshot_id = 7;
  lookup::model::LookupRun run(lookup::model::LookupTrigger::Hotkey, snapshot, t.app.clock());
  // The trace id is made from the snapshot id and the retry count: 7 and 2 give "desktop-7-2".
  run.retry_count = 2;
  run.timings = {
      {"Lookup started", 0},
      {"Dictionary ready", 41},
      {"Beyond",
       static_cast<lookup::model::Milliseconds>(std::numeric_limits<std::uint64_t>::max()) + 5}};
  // recorded_as is the id of the history entry that the run was stored under; the entry being
  // attached has id 12.
  struct Case {
    std::string label;
    bool ai_context = true;
    std::optional<std::uint64_t> recorded_as;
    std::optional<std::string> trace_id;
    bool timings = false;
  };
  // Timings need the recorded id to match the entry. The trace id needs that and AI Context
  // switched on for the run, so the second case keeps the timings alone.
  const std::vector<Case> cases = {
      {"the run recorded as the entry", true, 12, "desktop-7-2", true},
      {"AI Context off: timings only", false, 12, std::nullopt, true},
      {"the run recorded as another entry", true, 11, std::nullopt, false},
      {"the run not recorded", true, std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    run.ai_context_enabled = c.ai_context;
    auto built = build_submission("hi", true, {entry}, {&run, c.recorded_as});
    ASSERT_TRUE(built);
    const auto& included = std::get<fb::AttachmentIncluded>(built->last_lookup);
    EXPECT_EQ(included.last_lookup.ai_trace_id, c.trace_id);
    if (!c.timings) {
      EXPECT_TRUE(included.timings.empty());
      continue;
    }
    ASSERT_EQ(included.timings.size(), 3u);
    EXPECT_EQ(included.timings[0].label, "Lookup started");
    EXPECT_EQ(included.timings[1].label, "Dictionary ready");
    EXPECT_EQ(included.timings[1].duration_ms, 41u);
    // The third timing lies 5 above the 64-bit maximum and is capped there. The cast in its setup
    // comes before the addition, so the sum does not wrap round to 4.
    EXPECT_EQ(included.timings[2].duration_ms, std::numeric_limits<std::uint64_t>::max());
  }
}

TEST(FeedbackSubmissionBuild, TheAnswerTextListsTheAiContextAndEachDictionaryLineByLine) {
  HistoryEntryDetail detail;
  detail.term = "Run";
  detail.language_pair = "English to Japanese";
  detail.ai_context = history::store::HistoryAiContext{.entry = "run",
                                                       .translation = "hashiru",
                                                       .alternatives = {"kakeru", "hashiri"},
                                                       .explanation = "To move fast on foot."};
  // The Windows line ending becomes a plain newline, while the blank line after it is kept.
  detail.dictionary_items = {
      {.title = "WordNet", .senses = {}, .answer_lines = "verb\r\n\nmove fast"},
      {.title = "Other", .senses = {}, .answer_lines = "noun"}};
  // The AI entry equal to the term but for case is left out.
  EXPECT_EQ(answer_text(detail),
            "Run\nAI Context\nhashiru\nAlso: kakeru, hashiri\nTo move fast on foot.\nWordNet\nverb"
            "\n\nmove fast\nOther\nnoun\nEnglish to Japanese");
  // "running" differs from the term by more than case, so it now gets a line of its own. Without
  // alternatives the "Also:" line disappears, and without dictionary items their titles go too;
  // the language pair still comes last.
  detail.ai_context->entry = "running";
  detail.ai_context->alternatives.clear();
  detail.dictionary_items.clear();
  EXPECT_EQ(answer_text(detail),
            "Run\nAI Context\nrunning\nhashiru\nTo move fast on foot.\nEnglish to Japanese");
}

}  // namespace
}  // namespace glimmary::ui::feedback_dialog
