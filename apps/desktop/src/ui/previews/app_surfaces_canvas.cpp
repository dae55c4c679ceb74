// The Pages preview's canvas: the main window's pages and blocks as their real builders draw
// them, fed with fixed sample data instead of the stores. Its buttons only log what was pressed.

#include "lookup/presentation.hpp"
#include "ui/lookup_windows/lookup_surface.hpp"
#include "ui/pages/history/history_page_model.hpp"
#include "ui/pages/home/home_page.hpp"
#include "ui/pages/settings/settings_page.hpp"
#include "ui/previews/preview.hpp"
#include "ui/previews/preview_fixtures.hpp"
#include "ui/shell/account_presentation.hpp"
#include "ui/shell/main_window.hpp"

#include <QPushButton>

#include <fmt/format.h>

#include <utility>

namespace glimmary::ui::preview {

namespace {

using account::state::AuthState;
using main_window::AccountPresentation;
using main_window::AccountRowAction;

struct AccountStateSample {
  std::string_view id;
  std::string_view title;
};
constexpr AccountStateSample kAccountStates[] = {{"signed-out", "Signed out"},
                                                 {"checking", "Checking"},
                                                 {"signing-in", "Signing in"},
                                                 {"sign-in-failed", "Sign-in failed"}};

AuthState account_state(std::size_t index) {
  switch (index) {
    case 0:
      return {AuthState::SignedOut{}};
    case 1:
      return {AuthState::Checking{}};
    case 2:
      return {AuthState::SigningIn{}};
    default:
      return {AuthState::SignInFailed{"Browser sign-in did not complete."}};
  }
}

AuthState signed_in() {
  return {AuthState::SignedIn{reviewer_account()}};
}

struct ActionText {
  std::string_view id;
  std::string_view label;
  std::string_view tooltip;
  std::string_view variant;
};

ActionText home_action(AccountPresentation::Action action) {
  switch (action) {
    case AccountPresentation::Action::SignIn:
      return {"home-sign-in", "Sign in", "Sign in to Glimmary", "outline"};
    case AccountPresentation::Action::SignInAgain:
      return {"home-sign-in-retry", "Try Again", "Try signing in again", "outline"};
    case AccountPresentation::Action::RetryAccountCheck:
      return {"home-account-retry", "Retry", "Retry Glimmary account check", "outline"};
  }
  return {"home-sign-in", "Sign in", "Sign in to Glimmary", "outline"};
}

home_page::Summary summary_of(const AccountPresentation& presentation) {
  return {presentation.status_details, std::string(presentation.status_label),
          presentation.status_warning};
}

// The Home account line of a presentation, with its action button when it offers one.
Element account_line(std::string_view id, const AccountPresentation& presentation,
                     const PreviewHandle& handle) {
  Element action;
  if (auto offered = presentation.home_action()) action = account_action_button(*offered, handle);
  return home_page::summary_line(id, summary_of(presentation), std::move(action));
}

Element account_in_settings(const PreviewHandle& handle) {
  const auto presentation = main_window::account_presentation(signed_in());
  auto part = section("pages-account-settings", "Account in Settings");
  auto group = ui::card("pages-account-settings-group", "Account");
  for (const auto& account_row : presentation.rows) {
    auto control = main_window::account_action_button(account_row.action);
    control->set_element(fmt::format("ui-surface-settings-account-{}", control->id), control->name);
    const std::string label(main_window::account_action_spec(account_row.action).label);
    control->on_click(handle.bind(
        [label](PreviewWindow& v, auto& c) { v.record_action("account settings", label, c); }));
    group->add(main_window::account_row(account_row, std::move(control)));
  }
  part->add(specimen("account-settings-signed-in-specimen", "Signed in account settings",
                     std::move(group)));
  return part;
}

Element startup_surface() {
  auto block = card("ui-surface-startup-progress", "Startup progress surface",
                    "Dictionary download startup state with indexed pack progress.");
  auto stage = column("ui-surface-startup-progress-stage",
                      "Startup progress surface stage: Preparing Glimmary; Checking local "
                      "dictionary packs");
  stage->setMaximumWidth(len(656));
  stage->setFixedHeight(len(360));
  stage->border(theme_color("border")).radius(rem(0.375));
  startup::store::AssetPreparation preparation;
  preparation.dictionary_progress = startup::store::DictionaryPreparationProgress{
      "Downloading", "Glimmary English–German", 2, 3, 376, 795, 47};
  stage->add(main_window::render_preparing(preparation), 1);
  block->add(std::move(stage));
  return block;
}

Element home_surface(const PreviewHandle& handle) {
  auto block = card("ui-surface-home", "Home shell surface",
                    "The hero card with the lookup shortcut and the account line, and the recent "
                    "words list.");
  auto change = button("home-preview-change-shortcut", "Change…", {}, {}, "outline");
  change->setToolTip(QStringLiteral("Change lookup shortcut"));
  change->on_click(handle.bind(
      [](PreviewWindow& v, auto& c) { v.record_action("Home", "Change shortcut", c); }));
  const auto presentation = main_window::account_presentation(signed_in());
  block->add(home_page::hero("ui-surface-home-summary", settings::LookupHotkey{}, std::nullopt,
                             std::move(change),
                             account_line("home-preview-account", presentation, handle)));
  auto recent = ui::card("ui-surface-home-recent-words", "Recent Words");
  auto header = row("ui-surface-home-recent-words-header");
  header->setFixedHeight(len(44));
  header->gap(rem(1)).padding(rem(1), 0, rem(1), 0);
  header->add(caption_label("Recent Words"), 0, Qt::AlignVCenter);
  header->add_stretch();
  recent->add(std::move(header));
  recent->add(home_page::recent_word_row("ui-surface-home-recent-word-serendipity", "serendipity",
                                         "A valuable discovery made by accident.",
                                         "English to Russian", "1m ago"));
  block->add(std::move(recent));
  return block;
}

Element history_surface() {
  auto block = card("ui-surface-history", "History surface",
                    "Recent lookup rows with copied, pinned, miss, and denied states.");
  block->add(info_row("ui-surface-history", "serendipity", "Dictionary found, copied once"));
  block->add(info_row("ui-surface-history", "ubiquitous", "AI ready, pinned for review"));
  block->add(info_row("ui-surface-history", "ephemeral", "Dictionary miss, AI denied"));
  return block;
}

Element dictionary_surface() {
  auto block = card("ui-surface-dictionary", "Dictionary surface",
                    "Dictionary cards and library pack rows for visual review.");
  const auto result = sample_dictionary_result("serendipity");
  std::optional<glimmary::lookup::presentation::ArticleView> article;
  if (result.is_found() && result.lookup) {
    article = glimmary::lookup::presentation::select_article_senses(*result.lookup, "en", "ru");
  }
  block->add(lookup_surface::describe_dictionary_cards(
      "ui-surface-dictionary", article ? &*article : nullptr, lookup_surface::CardMode::Standard,
      {}, lookup_surface::SurfaceContext{}));
  block->add(info_row("ui-surface-dictionary", "Dictionary library",
                      "Embedded catalog and installed-pack status"));
  return block;
}

Element settings_surface() {
  auto block = card("ui-surface-settings", "Settings surface",
                    "Account, shortcut, and appearance preferences.");
  auto rows = ui::card("ui-surface-settings-group", "Settings surface rows");
  rows->add(value_row("ui-surface-settings-account-row", "Account", "Sign in from Settings",
                      "Sign in to use AI Context.", false));
  rows->add(settings_row("ui-surface-settings-hotkey-row", "Global hotkey",
                         "Available anywhere on the desktop.", true,
                         shortcut_keycaps("ui-surface-settings-hotkey", settings::LookupHotkey{})));
  rows->add(value_row("ui-surface-settings-appearance-row", "Appearance", "System",
                      "Follow the desktop appearance unless the user overrides it.", true));
  rows->add(value_row("ui-surface-settings-light-theme-row", "Light theme", "Glimmary Light",
                      "Used when Glimmary resolves to light appearance.", true));
  rows->add(value_row("ui-surface-settings-dark-theme-row", "Dark theme", "Glimmary Dark",
                      "Used when Glimmary resolves to dark appearance.", true));
  rows->add(value_row("ui-surface-settings-version-row", "Version", "0.19.3",
                      "Installed Glimmary app version.", true));
  block->add(std::move(rows));
  return block;
}

Element debug_surface() {
  auto block = card("ui-surface-debug", "Debug snapshot surface",
                    "Latest lookup trigger, word candidate, and capture preview block.");
  glimmary::lookup::snapshot::LookupSnapshot sample;
  sample.snapshot_id = 300;
  sample.cursor = {420, 260};
  sample.capture =
      glimmary::lookup::snapshot::MockPreview{std::string(lookup::kMockCaptureNote), 480, 270};
  sample.recognition = glimmary::lookup::snapshot::RecognitionOutcome::make(
      "serendipity", std::string(lookup::kMockSourceLabel));
  sample.source_context = lookup::sample_source_context();

  std::string word = "Recognizing text";
  if (const auto* chosen = sample.recognition.word()) {
    word = chosen->term;
  } else if (const auto* state = sample.recognition.pending_state();
             state && !state->is_waiting()) {
    word = "Recognition failed";
  }
  const auto* mock = std::get_if<glimmary::lookup::snapshot::MockPreview>(&sample.capture);
  block->add(debug_row("Snapshot", glimmary::lookup::snapshot::snapshot_label(sample)));
  block->add(debug_row("Word candidate", word));
  block->add(debug_row("Source app", sample.source_context ? sample.source_context->label()
                                                           : "Source app unavailable"));
  block->add(debug_row("Capture preview", fmt::format("Mock screenshot preview {}x{}: {}",
                                                      mock->width, mock->height, mock->text)));
  return block;
}

Element empty_history(std::size_t stored, bool no_filter) {
  const auto texts = history_page::empty_state_texts(stored, no_filter);
  auto mark = icon(AppIcon::ClockCounterClockwise);
  mark->set_size(len(16)).set_color(theme_color("muted.foreground"));
  return empty_state("history-empty-state", texts.title, std::move(mark), texts.title,
                     texts.detail);
}

}  // namespace

Element account_action_button(AccountPresentation::Action action, const PreviewHandle& handle) {
  const ActionText text = home_action(action);
  auto made = button(fmt::format("ui-surface-account-{}", text.id), text.label, {}, {}, "outline");
  made->setToolTip(qstr(text.tooltip));
  made->on_click(handle.bind([label = std::string(text.label)](PreviewWindow& v, auto& c) {
    v.record_action("account surface", label, c);
  }));
  return made;
}

Element app_surface(std::size_t index, const PreviewHandle& handle) {
  switch (index) {
    case 0:
      return startup_surface();
    case 1:
      return home_surface(handle);
    case 2:
      return history_surface();
    case 3:
      return dictionary_surface();
    case 4:
      return settings_surface();
    default:
      return debug_surface();
  }
}

Element app_surfaces_canvas(const PreviewHandle& handle) {
  constexpr std::pair<std::string_view, std::string_view> kSurfaces[] = {
      {"startup-progress", "Startup progress"},
      {"home", "Home"},
      {"history", "History"},
      {"dictionary", "Dictionary"},
      {"settings", "Settings"},
      {"debug", "Debug"}};

  auto canvas = column("app-surfaces-preview-canvas", "App Surfaces preview canvas");
  canvas->gap(rem(1.25));
  canvas->add(account_in_settings(handle));

  auto surfaces = section("pages-surfaces", "App surfaces");
  for (std::size_t i = 0; i < std::size(kSurfaces); ++i) {
    surfaces->add(specimen(fmt::format("surface-{}-specimen", kSurfaces[i].first),
                           kSurfaces[i].second, app_surface(i, handle)));
  }
  canvas->add(std::move(surfaces));

  auto accounts = section("pages-account-cards", "Account states");
  for (std::size_t i = 0; i < std::size(kAccountStates); ++i) {
    const auto presentation = main_window::account_presentation(account_state(i));
    auto box = ui::card(kAccountStates[i].id, "Home account status");
    // As wide as the home page gives its account line, so that its detail keeps to one line.
    box->setMaximumWidth(len(640));
    box->add(account_line("account-preview-row", presentation, handle));
    accounts->add(specimen(fmt::format("account-{}-specimen", kAccountStates[i].id),
                           kAccountStates[i].title, std::move(box)));
  }
  canvas->add(std::move(accounts));

  auto states = section("pages-surface-states", "Surface states");
  states->add(specimen("surface-state-home-empty", "Home — empty recent words",
                       home_page::recent_words_empty_state()));
  states->add(
      specimen("surface-state-history-empty", "History — no history yet", empty_history(0, true)));
  states->add(specimen("surface-state-history-no-matches", "History — no filter matches",
                       empty_history(3, false)));
  canvas->add(std::move(states));
  return canvas;
}

}  // namespace glimmary::ui::preview
