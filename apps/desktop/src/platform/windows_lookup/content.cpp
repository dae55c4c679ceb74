#include "platform/windows_lookup/content.hpp"

#include "lookup/snapshot.hpp"

#include <gm-json/writer.hpp>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <variant>

namespace glimmary::platform::windows_lookup::content {

namespace {

using lookup::presentation::AiCard;
using lookup::presentation::AiMessage;
using lookup::presentation::LookupPresentation;
using lookup::presentation::PresentationAction;
using lookup::presentation::PrimaryAction;

constexpr std::string_view kStreamingCursor = " \u258C";

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  return fmt::format("{}", fmt::join(parts, separator));
}

}  // namespace

ActionButton action_button(PresentationAction action) {
  using A = LookupOverlayAction;
  switch (action) {
    case PresentationAction::Cancel:
      return {"Cancel", A{A::Close{}}, false};
    case PresentationAction::Close:
      return {"Close", A{A::Close{}}, false};
    case PresentationAction::AskAi:
      return {"Ask AI about screen", A{A::RequestAi{}}, false};
    case PresentationAction::SignIn:
      return {"Sign in", A{A::SignIn{}}, false};
    case PresentationAction::Retry:
      return {"Retry", A{A::Retry{}}, false};
  }
  return {"Close", A{A::Close{}}, false};
}

std::vector<TextRun> ai_runs(const LookupPresentation& presentation) {
  std::vector<TextRun> runs;
  if (const auto* message = std::get_if<AiMessage>(&presentation.ai)) {
    const bool sign_in = presentation.primary_action == PrimaryAction::TurnOnAiContext;
    runs.push_back({sign_in ? std::string(kSignInHint) : message->text, RunStyle::Body});
    return runs;
  }
  const auto* answer = std::get_if<AiCard>(&presentation.ai);
  if (answer == nullptr) return runs;
  if (!lookup::snapshot::trim_unicode(answer->headword).empty()) {
    runs.push_back({answer->headword, RunStyle::Secondary});
  }
  // While streaming, the last present piece carries the cursor and alternatives wait.
  const bool cursor_on_translation = answer->streaming && !answer->explanation;
  if (answer->translation) {
    runs.push_back({*answer->translation +
                        (cursor_on_translation ? std::string(kStreamingCursor) : std::string()),
                    RunStyle::Translation});
  }
  if (!answer->streaming && answer->also) runs.push_back({*answer->also, RunStyle::Secondary});
  if (answer->explanation) {
    runs.push_back(
        {*answer->explanation + (answer->streaming ? std::string(kStreamingCursor) : std::string()),
         RunStyle::Body});
  }
  return runs;
}

PopupContent build_content(const LookupPresentation& presentation) {
  PopupContent out;
  std::optional<PresentationAction> action;
  if (presentation.primary_action) {
    action = lookup::presentation::presentation_action(*presentation.primary_action);
  }
  if (presentation.notice) {
    out.status = true;
    out.spinner = presentation.notice->loading;
    Paragraph status{{{presentation.notice->message, RunStyle::Body}}, 0};
    out.paragraphs.push_back(std::move(status));
    if (presentation.notice->detail) {
      out.paragraphs.push_back({{{*presentation.notice->detail, RunStyle::Secondary}}, 4});
    }
    if (action) {
      out.action = action_button(*action);
      out.action->centred = true;
    }
    return out;
  }

  const bool has_ai = !std::holds_alternative<lookup::presentation::AiNone>(presentation.ai);
  if (has_ai) {
    for (auto& run : ai_runs(presentation)) {
      out.paragraphs.push_back({{std::move(run)}, out.paragraphs.empty() ? 0.0 : 6.0});
    }
    if (const auto* answer = std::get_if<AiCard>(&presentation.ai); answer && answer->streaming) {
      out.skeleton_translation = !answer->translation;
      out.skeleton_explanation = !answer->explanation;
    }
    out.paragraphs.push_back({{{std::string(kAiCaption), RunStyle::Caption}}, 8});
  }
  for (const auto& section : presentation.sections) {
    out.paragraphs.push_back(
        {{{section.title, RunStyle::Title}}, out.paragraphs.empty() ? 0.0 : 14.0});
    if (section.article) {
      Paragraph head{{{section.article->headword, RunStyle::Headword}}, 4};
      if (!section.article->pronunciations.empty()) {
        head.runs.push_back({fmt::format("  {}", joined(section.article->pronunciations, "  ")),
                             RunStyle::Secondary});
      }
      out.paragraphs.push_back(std::move(head));
      int number = 0;
      for (const auto& sense : section.article->senses) {
        Paragraph line{{}, 6};
        line.runs.push_back({fmt::format("{}. ", ++number), RunStyle::Secondary});
        if (sense.part_of_speech) {
          line.runs.push_back({fmt::format("{} ", *sense.part_of_speech), RunStyle::Secondary});
        }
        line.runs.push_back({joined(sense.meanings, "; "), RunStyle::Body});
        out.paragraphs.push_back(std::move(line));
        if (sense.gloss) out.paragraphs.push_back({{{*sense.gloss, RunStyle::Secondary}}, 2});
        for (const auto& [example, translation] : sense.examples) {
          std::string text = fmt::format("\u201C{}\u201D", example);
          if (translation) text += fmt::format(" \u2014 {}", *translation);
          out.paragraphs.push_back({{{std::move(text), RunStyle::Secondary}}, 2});
        }
      }
    }
    if (section.message) {
      out.paragraphs.push_back({{{*section.message, RunStyle::Secondary}}, 4});
    }
  }
  if (action) out.action = action_button(*action);
  return out;
}

std::string describe(const PopupContent& content) {
  const auto id = [](RunStyle style) -> std::string_view {
    switch (style) {
      case RunStyle::Body:
        return "native-lookup-text";
      case RunStyle::Secondary:
        return "native-lookup-secondary";
      case RunStyle::Translation:
        return "native-lookup-translation";
      case RunStyle::Headword:
        return "native-lookup-headword";
      case RunStyle::Title:
        return "native-lookup-title";
      case RunStyle::Caption:
        return "native-lookup-caption";
    }
    return "native-lookup-text";
  };
  std::string out;
  const auto line = [&](std::string_view element, std::string_view text) {
    out += fmt::format("{} \"\" {}\n", gm_json::quote(element), gm_json::quote(text));
  };
  for (const auto& paragraph : content.paragraphs) {
    for (const auto& run : paragraph.runs) line(id(run.style), run.text);
  }
  if (content.action) line("native-lookup-action", content.action->label);
  return out;
}

void dump_if_requested(const PopupContent& content) {
  const char* folder = std::getenv("GLIMMARY_VELM_ELEMENT_DUMP");
  if (folder == nullptr || *folder == '\0') return;
  const std::filesystem::path target = std::filesystem::path(folder) / "native-lookup.txt";
  std::filesystem::path temporary = target;
  temporary += ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    if (!file) return;
    file << describe(content);
    if (!file) return;
  }
  std::error_code error;
  std::filesystem::rename(temporary, target, error);
}

}  // namespace glimmary::platform::windows_lookup::content
