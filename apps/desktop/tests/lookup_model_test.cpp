#include "lookup/model.hpp"

#include <velm/testing.hpp>

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace glimmary::lookup;
using model::LookupRun;
using model::LookupTrigger;
using snapshot::LookupSnapshot;
using snapshot::RecognitionOutcome;
using snapshot::RecognitionState;

LookupSnapshot word_snapshot(std::uint64_t id, std::string term) {
  LookupSnapshot s;
  s.snapshot_id = id;
  s.recognition = RecognitionOutcome::make(std::move(term), "Local CPU OCR (English)");
  return s;
}

model::DictionaryPackResult miss(std::string id) {
  gm_dictionary::DictionaryPackMeta meta;
  meta.id = id;
  meta.title = id;
  return model::DictionaryPackResult::word_miss(meta, "word");
}

TEST(LookupSnapshot, OutcomeConstructorAndSetters) {
  auto word = RecognitionOutcome::make("account", "Mocked at snapshot boundary");
  ASSERT_NE(word.word(), nullptr);
  EXPECT_EQ(word.word()->term, "account");
  EXPECT_FALSE(word.word()->ocr_context);
  EXPECT_FALSE(word.word()->word_frame);
  auto miss_outcome = RecognitionOutcome::make("account", "label", "x");
  ASSERT_NE(miss_outcome.no_word(), nullptr);
  EXPECT_EQ(miss_outcome.no_word()->title, "account");

  word.set_ocr_context(" \u3000 ");
  EXPECT_FALSE(word.word()->ocr_context);
  word.set_ocr_context("\u00a0 an [[account]] here\n");
  EXPECT_EQ(word.word()->ocr_context, "an [[account]] here");

  for (const auto& frame :
       {snapshot::WordFrame{0, 0, 0, 5, false}, snapshot::WordFrame{NAN, 0, 5, 5, false},
        snapshot::WordFrame{0, 0, 5, INFINITY, false}}) {
    word.set_word_frame(frame);
    EXPECT_FALSE(word.word()->word_frame);
  }
  word.set_word_frame({1, 2, 3, 4, true});
  EXPECT_TRUE(word.word()->word_frame);
}

TEST(LookupSnapshot, StateDebugTexts) {
  EXPECT_EQ(RecognitionState::recognizing().debug(), "Recognizing");
  EXPECT_EQ(RecognitionState::slow().debug(), "Slow");
  EXPECT_EQ(RecognitionState::timed_out().debug(), "TimedOut");
  EXPECT_EQ(RecognitionState::failed("boom").debug(), "Failed { reason: \"boom\" }");
}

TEST(LookupSnapshotDeathTest, DisplayScaleMustBePositiveFinite) {
  for (double scale : std::vector<double>{0.0, NAN, -1.0, INFINITY}) {
    EXPECT_DEATH(snapshot::CaptureDisplay(1, scale),
                 "capture-time display mapping requires a positive finite scale");
  }
}

TEST(LookupSnapshot, LabelRoundsHalvesToEven) {
  struct Case {
    double x, y;
    const char* label;
  };
  for (const auto& c : std::vector<Case>{{100.6, 200.4, "Snapshot #12 at 101,200"},
                                         {0.5, 1.5, "Snapshot #12 at 0,2"},
                                         {420.0, 812.6, "Snapshot #12 at 420,813"}}) {
    SCOPED_TRACE(c.label);
    LookupSnapshot s;
    s.snapshot_id = 12;
    s.cursor = {c.x, c.y};
    EXPECT_EQ(snapshot::snapshot_label(s), c.label);
  }
}

TEST(LookupRun, TermKeyFoldsWhiteSpaceAndCase) {
  EXPECT_EQ(model::lookup_term_key("  Ice\u00a0\u00a0 CREAM\n"), "ice cream");
  EXPECT_EQ(model::lookup_term_key("ÉCOLE"), "école");
  EXPECT_EQ(model::lookup_term_key("   "), "");
}

class LookupRunTest : public ::testing::Test {
 protected:
  velm::TestDispatcher dispatcher;
};

TEST_F(LookupRunTest, InitialDictionaryFollowsTheOutcome) {
  LookupRun with_word(LookupTrigger::Hotkey, word_snapshot(1, "cat"), dispatcher.clock());
  EXPECT_TRUE(std::holds_alternative<model::DictionaryPending>(with_word.dictionary));
  ASSERT_EQ(with_word.timings.size(), 1u);
  EXPECT_EQ(with_word.timings[0].label, "Lookup started");

  LookupSnapshot waiting;
  waiting.snapshot_id = 1;
  waiting.recognition = RecognitionOutcome::pending(RecognitionState::recognizing());
  LookupRun run(LookupTrigger::Hotkey, waiting, dispatcher.clock());
  EXPECT_EQ(std::get<model::DictionaryApplied>(run.dictionary), model::DictionaryApplied{});

  EXPECT_FALSE(run.mark_ocr_finished(word_snapshot(2, "cat")));
  EXPECT_EQ(run.snapshot, waiting);
  EXPECT_TRUE(run.apply_recognition_state(RecognitionState::slow()));
  dispatcher.advance_clock(std::chrono::milliseconds(1500));
  EXPECT_TRUE(run.mark_ocr_finished(word_snapshot(1, "cat")));
  EXPECT_TRUE(std::holds_alternative<model::DictionaryPending>(run.dictionary));
  EXPECT_EQ(run.timings.back().label, "OCR finished");
  EXPECT_EQ(static_cast<std::uint64_t>(run.timings.back().ms), 1500u);
}

TEST_F(LookupRunTest, FailedRecognitionNeverChangesAgain) {
  LookupSnapshot waiting;
  waiting.snapshot_id = 1;
  LookupRun run(LookupTrigger::Hotkey, waiting, dispatcher.clock());
  EXPECT_TRUE(run.apply_recognition_state(RecognitionState::timed_out()));
  EXPECT_FALSE(run.apply_recognition_state(RecognitionState::slow()));
  EXPECT_FALSE(run.mark_ocr_finished(word_snapshot(1, "cat")));
  EXPECT_EQ(*run.snapshot.recognition.pending_state(), RecognitionState::timed_out());
}

TEST_F(LookupRunTest, TimingRecordedOnce) {
  LookupRun run(LookupTrigger::Hotkey, word_snapshot(1, "cat"), dispatcher.clock());
  dispatcher.advance_clock(std::chrono::milliseconds(42));
  EXPECT_TRUE(run.record_timing_once("Dictionary ready"));
  dispatcher.advance_clock(std::chrono::milliseconds(10));
  EXPECT_FALSE(run.record_timing_once("Dictionary ready"));
  ASSERT_EQ(run.timings.size(), 2u);
  EXPECT_EQ(static_cast<std::uint64_t>(run.timings[1].ms), 42u);
}

TEST_F(LookupRunTest, RetryKeepsSelectionAndExpansion) {
  LookupRun run(LookupTrigger::ForceClick, word_snapshot(1, "cat"), dispatcher.clock());
  run.source_language = "de";
  run.target_language = "fr";
  run.selected_dictionary_ids = {"a", "b"};
  run.ai_context_enabled = false;
  run.expanded_dictionary_ids = {"b"};
  run.retry_count = 2;
  run.dictionary = model::DictionaryApplied{std::nullopt, std::nullopt, {miss("a")}};
  run.ai = model::AiFinished{model::AiAnswer{"x", "", {}, ""}, {}};
  run.copy_status.kind = model::CopyStatus::Kind::Copied;
  dispatcher.advance_clock(std::chrono::seconds(3));
  run.record_timing_once("Dictionary ready");

  run.reset_for_retry();
  EXPECT_EQ(run.source_language, "de");
  EXPECT_EQ(run.target_language, "fr");
  EXPECT_EQ(run.selected_dictionary_ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(run.ai_context_enabled);
  EXPECT_EQ(run.expanded_dictionary_ids, (std::set<std::string>{"b"}));
  EXPECT_EQ(run.retry_count, 3u);
  EXPECT_EQ(run.trigger, LookupTrigger::ForceClick);
  EXPECT_TRUE(std::holds_alternative<model::DictionaryPending>(run.dictionary));
  EXPECT_TRUE(std::holds_alternative<model::AiNotRequested>(run.ai));
  EXPECT_EQ(run.copy_status, model::CopyStatus{});
  ASSERT_EQ(run.timings.size(), 2u);
  EXPECT_EQ(run.timings[0].label, "Lookup started");
  EXPECT_EQ(run.timings[1].label, "Lookup retry started");
  EXPECT_EQ(static_cast<std::uint64_t>(run.timings[1].ms), 0u);
}

TEST_F(LookupRunTest, RefinementDecisionTable) {
  using Kind = model::RefinementDecision::Kind;
  gm_dictionary::DictionaryPackMeta meta{"p", "P", "en", "en", 1, 1, 1};
  const auto found = model::DictionaryPackResult::found(meta, {});
  const auto answer = [](std::string entry) {
    return model::AiFinished{model::AiAnswer{std::move(entry), "t", {}, ""}, {}};
  };
  struct Case {
    const char* name;
    model::LookupDictionaryState dictionary;
    model::LookupAiState ai;
    Kind kind;
    std::string entry;
  };
  const std::vector<Case> cases{
      {"pending dictionary", model::DictionaryPending{}, model::AiNotRequested{}, Kind::Wait, ""},
      {"ai not requested", model::DictionaryApplied{}, model::AiNotRequested{}, Kind::Record, ""},
      {"ai streaming", model::DictionaryApplied{}, model::AiStreaming{}, Kind::Wait, ""},
      {"denied", model::DictionaryApplied{}, model::AiFinished{std::nullopt, {}}, Kind::Record, ""},
      {"found", model::DictionaryApplied{std::nullopt, std::nullopt, {found}}, answer("dog"),
       Kind::Record, ""},
      {"same key", model::DictionaryApplied{std::nullopt, std::nullopt, {miss("a")}},
       answer("  Ice \t CREAM "), Kind::Record, ""},
      {"blank entry", model::DictionaryApplied{std::nullopt, std::nullopt, {miss("a")}},
       answer("  "), Kind::Record, ""},
      {"already refined", model::DictionaryApplied{std::nullopt, "gelato", {miss("a")}},
       answer(" gelato "), Kind::Record, ""},
      {"refined other", model::DictionaryApplied{std::nullopt, "sorbet", {miss("a")}},
       answer("gelato"), Kind::Wait, ""},
      {"refine", model::DictionaryApplied{std::nullopt, std::nullopt, {miss("a"), miss("b")}},
       answer(" gelato "), Kind::Refine, "gelato"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LookupRun run(LookupTrigger::Hotkey, word_snapshot(1, "ice cream"), dispatcher.clock());
    run.dictionary = c.dictionary;
    run.ai = c.ai;
    const auto decision = run.begin_refinement();
    EXPECT_EQ(decision.kind, c.kind);
    EXPECT_EQ(decision.entry, c.entry);
    if (c.kind == Kind::Refine) {
      const auto& refining = std::get<model::DictionaryRefining>(run.dictionary);
      EXPECT_EQ(refining.entry, "gelato");
      EXPECT_EQ(refining.results.size(), 2u);
    } else {
      EXPECT_EQ(run.dictionary, c.dictionary);
    }
  }
  LookupSnapshot no_word = word_snapshot(1, "x");
  no_word.recognition = RecognitionOutcome::make("No word under cursor", "Local OCR miss", "d");
  LookupRun run(LookupTrigger::Hotkey, no_word, dispatcher.clock());
  run.ai = answer("gelato");
  EXPECT_EQ(run.begin_refinement().kind, Kind::Record);
}

TEST_F(LookupRunTest, AiStreamAndDictionaryTransitions) {
  const auto labels = [](const LookupRun& run) {
    std::vector<std::string> out;
    for (const auto& t : run.timings) {
      out.push_back(t.label);
    }
    return out;
  };
  const model::AiAnswer answer{"cat", "Katze", {}, ""};

  LookupRun on(LookupTrigger::Hotkey, word_snapshot(1, "cat"), dispatcher.clock());
  on.ai_transport = model::AiTransport{2, 1};
  EXPECT_FALSE(on.mark_ai_answer_ready(answer));      // not streaming: dropped
  EXPECT_FALSE(on.replace_streaming_answer(answer));  // likewise
  EXPECT_TRUE(on.begin_ai_stream());
  EXPECT_EQ(on.ai, model::LookupAiState(model::AiStreaming{}));
  EXPECT_FALSE(on.ai_transport);
  EXPECT_FALSE(on.begin_ai_stream());  // already begun
  const model::AiAnswer partial{"ca", "", {}, ""};
  EXPECT_TRUE(on.replace_streaming_answer(partial));
  EXPECT_FALSE(on.replace_streaming_answer(partial));  // unchanged: no redraw
  EXPECT_EQ(on.ai, model::LookupAiState(model::AiStreaming{partial}));
  EXPECT_TRUE(on.mark_ai_answer_ready(answer));
  EXPECT_EQ(on.ai, model::LookupAiState(model::AiFinished{answer, {}}));
  EXPECT_FALSE(on.mark_ai_answer_ready(answer));
  EXPECT_FALSE(on.replace_streaming_answer(partial));  // finished: dropped
  EXPECT_EQ(on.ai, model::LookupAiState(model::AiFinished{answer, {}}));
  EXPECT_FALSE(on.begin_ai_stream());
  EXPECT_EQ(labels(on),
            (std::vector<std::string>{"Lookup started", "AI stream started", "AI answer ready"}));

  LookupRun off(LookupTrigger::Hotkey, word_snapshot(1, "cat"), dispatcher.clock());
  off.ai_context_enabled = false;
  EXPECT_FALSE(off.begin_ai_stream());
  EXPECT_EQ(off.ai,
            model::LookupAiState(model::AiFinished{std::nullopt, model::AiDenial::disabled()}));
  EXPECT_EQ(labels(off), (std::vector<std::string>{"Lookup started", "AI Context disabled"}));

  // Dictionary results are taken once, and only by a run with a chosen word.
  EXPECT_TRUE(on.mark_dictionary_ready({miss("a")}));
  EXPECT_EQ(on.dictionary, model::LookupDictionaryState(
                               model::DictionaryApplied{std::nullopt, std::nullopt, {miss("a")}}));
  EXPECT_FALSE(on.mark_dictionary_ready({miss("b")}));
  EXPECT_EQ(std::get<model::DictionaryApplied>(on.dictionary).results.at(0).pack.id, "a");
  EXPECT_EQ(labels(on).back(), "Dictionary ready");

  LookupSnapshot no_word = word_snapshot(2, "x");
  no_word.recognition = RecognitionOutcome::make("No word under cursor", "Local OCR miss", "d");
  LookupRun missed(LookupTrigger::Hotkey, no_word, dispatcher.clock());
  EXPECT_FALSE(missed.mark_dictionary_ready({miss("a")}));
  EXPECT_EQ(missed.dictionary, model::LookupDictionaryState(model::DictionaryApplied{}));
  EXPECT_EQ(labels(missed), std::vector<std::string>{"Lookup started"});
}

}  // namespace
