// The Lookup tab's model, read from the settings, the dictionary library and the account with no
// display.

#include "ui/pages/lookup/lookup_page_model.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace glimmary::ui::lookup_page {
namespace {

using dictionary_page::DictionaryLibraryModel;
using dictionary_page::DictionaryLibraryRow;
using dictionary_page::DictionaryPackState;
using S = account::state::AuthState;

// The id is joined before the two codes are moved into the row, so "en" and "ja" give "en-ja".
// Moving them first would build the id from strings whose content is no longer defined.
DictionaryLibraryRow pack(std::string source, std::string target, DictionaryPackState state) {
  DictionaryLibraryRow row;
  row.pack_id = source + "-" + target;
  row.source_language = std::move(source);
  row.target_language = std::move(target);
  row.state = state;
  return row;
}

settings::LookupPreferences pair(std::string source, std::string target) {
  settings::LookupPreferences prefs;
  prefs.source_language = std::move(source);
  prefs.target_language = std::move(target);
  return prefs;
}

// Each case puts a single English to Japanese pack in the library and varies its state or the
// chosen pair. Direction counts: the same installed pack leaves Japanese to English unserved. The
// message uses language names, and falls back to the raw code where it has no name, as with "xx".
TEST(LookupPageModel, SaysWhenNoInstalledDictionaryServesThePair) {
  struct Case {
    const char* name;
    DictionaryPackState state;
    settings::LookupPreferences prefs;
    std::optional<std::string> unserved;
  };
  const std::vector<Case> cases = {
      {"installed for the pair", DictionaryPackState::Installed, pair("en", "ja"), std::nullopt},
      {"an update offered still serves", DictionaryPackState::Outdated, pair("en", "ja"),
       std::nullopt},
      {"only downloadable", DictionaryPackState::NotInstalled, pair("en", "ja"),
       "No installed dictionary serves English \u2192 Japanese"},
      {"installed for the reverse pair", DictionaryPackState::Installed, pair("ja", "en"),
       "No installed dictionary serves Japanese \u2192 English"},
      {"unknown code shows as itself", DictionaryPackState::Installed, pair("en", "xx"),
       "No installed dictionary serves English \u2192 xx"},
  };
  // Signed in for the whole table, so that a difference between rows comes from the pack or the
  // pair.
  const S auth{S::SignedIn{}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DictionaryLibraryModel library;
    library.rows.push_back(pack("en", "ja", c.state));
    const auto model = build_model({.preferences = c.prefs, .library = library, .auth = auth});
    EXPECT_EQ(model.unserved_pair, c.unserved);
    EXPECT_EQ(model.source_language, c.prefs.source_language);
    EXPECT_EQ(model.target_language, c.prefs.target_language);
  }
}

// The prompt under the AI Context switch offers its own button, or, while the browser sign-in is
// awaited, the way to give it up; nothing else offers the cancel.
TEST(LookupPageModel, OffersTheCancelOnlyWhileASignInIsAwaited) {
  struct Case {
    const char* name;
    bool ai_context;
    S auth;
    bool prompt;
    bool cancel;
  };
  // The second row has the same sign-in under way as the first, but with AI Context off there is
  // no prompt, and so no cancel either. "checking" keeps the prompt without the cancel: a state
  // that is merely unsettled is not enough.
  const std::vector<Case> cases = {
      {"signing in", true, {S::SigningIn{}}, true, true},
      {"signing in with AI Context off", false, {S::SigningIn{}}, false, false},
      {"checking", true, {S::Checking{}}, true, false},
      {"signed out", true, {S::SignedOut{}}, true, false},
      {"signed in", true, {S::SignedIn{}}, false, false},
  };
  const DictionaryLibraryModel library;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto prefs = pair("en", "ja");
    prefs.ai_context_enabled = c.ai_context;
    const auto model = build_model({.preferences = prefs, .library = library, .auth = c.auth});
    EXPECT_EQ(model.ai_context_enabled, c.ai_context);
    EXPECT_EQ(model.account_prompt.has_value(), c.prompt);
    EXPECT_EQ(model.offers_cancel_sign_in, c.cancel);
    // While the cancel is offered the prompt is still there but carries no action, so the two
    // buttons do not appear together.
    if (model.offers_cancel_sign_in) {
      EXPECT_FALSE(model.account_prompt->action);
    }
  }
}

}  // namespace
}  // namespace glimmary::ui::lookup_page
