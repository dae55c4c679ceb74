/*
 * A test sets only the RunSpec fields it cares about, and make_run turns them into a run: it fills
 * a snapshot, moves that into the run and then sets the dictionary and AI outcomes. The helpers
 * agree on one story, the word "bank" looked up from English to German. No state is kept between
 * calls, so two runs from equal specs carry the same snapshot id but separate captures.
 */
#pragma once

// Finished lookup runs for the history recording and service tests: a real RGBA capture with its
// crop and screen region, a chosen word, and dictionary and AI results to taste.

#include "lookup/model.hpp"

#include <velm/dispatcher.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace glimmary::history::test {

namespace model = lookup::model;
namespace snapshot = lookup::snapshot;

// A picture whose every pixel differs from its neighbours, alpha included.
inline std::vector<std::uint8_t> pattern_rgba(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4);
  // Byte i belongs to pixel i / 4, and the mask wraps the sum at 256: pixel 0 gets 0, 37, 74, 111
  // and pixel 1 gets 159, 196, 233, 14.
  for (std::size_t i = 0; i < pixels.size(); ++i)
    pixels[i] = static_cast<std::uint8_t>((i * 37 + i / 4 * 11) & 0xff);
  return pixels;
}

inline snapshot::ImageCapture image_capture(std::uint32_t width, std::uint32_t height,
                                            double crop_x = 0, double crop_y = 0) {
  auto image =
      gm_capture::image::CapturedImage::from_rgba(pattern_rgba(width, height), width, height);
  // EXPECT rather than ASSERT, because a fatal gtest assertion needs a function that returns void.
  EXPECT_TRUE(image.has_value());
  auto crop = std::make_shared<const gm_capture::LookupCrop>(std::move(*image), crop_x, crop_y,
                                                             width, height);
  return {crop, 0, 0, static_cast<double>(width), static_cast<double>(height)};
}

inline model::DictionaryPackResult found_result(const std::string& title = "Test pack") {
  gm_dictionary::DictionaryPackMeta pack;
  pack.id = "pack";
  pack.title = title;
  pack.source_language = "en";
  pack.target_language = "de";
  gm_dictionary::DictionaryLookup lookup;
  lookup.query = "bank";
  lookup.normalized_query = "bank";
  gm_dictionary::DictionaryEntry entry;
  entry.id = 1;
  entry.headword = "bank";
  entry.matched_form.search_key = "bank";
  gm_dictionary::DictionaryVariant variant;
  variant.id = 1;
  variant.text = "bank";
  variant.language = "en";
  entry.article.variants.push_back(variant);
  gm_dictionary::DictionarySense sense;
  sense.id = 1;
  sense.equivalents.push_back({"de", "Ufer", {}, {}});
  entry.article.senses.push_back(sense);
  lookup.entries.push_back(entry);
  return model::DictionaryPackResult::found(pack, lookup);
}

inline model::AiAnswer ai_answer(std::string translation) {
  return {"bank", std::move(translation), {}, ""};
}

// Designated initializers must follow the declaration order, so .results comes before .ai. Tests
// that call for the same lookup twice rely on the fixed default snapshot_id.
struct RunSpec {
  std::uint64_t snapshot_id = 7;
  model::LookupTrigger trigger = model::LookupTrigger::Hotkey;
  bool capture = true;
  std::uint32_t width = 64;
  std::uint32_t height = 32;
  std::vector<model::DictionaryPackResult> results = {found_result()};
  std::optional<model::AiAnswer> ai = std::nullopt;
};

inline model::LookupRun make_run(velm::Clock clock, const RunSpec& spec) {
  snapshot::LookupSnapshot snap;
  snap.snapshot_id = spec.snapshot_id;
  snap.recognition = snapshot::RecognitionOutcome::make("bank", "Screen OCR");
  snap.cursor = {10, 5};
  if (spec.capture) snap.capture = image_capture(spec.width, spec.height);
  snap.source_context = gm_source_context::SourceContext::make("Firefox", "firefox", "Docs");
  model::LookupRun run(spec.trigger, std::move(snap), clock);
  run.target_language = "de";
  // The snapshot has been moved into the run by now, so changes to it belong above the constructor
  // call.
  run.dictionary = model::DictionaryApplied{std::nullopt, std::nullopt, spec.results};
  // Without an answer run.ai keeps its initial state, which is not the same as a finished AI step
  // holding a blank answer.
  if (spec.ai) run.ai = model::AiFinished{spec.ai, model::AiDenial::disabled()};
  return run;
}

}  // namespace glimmary::history::test
