/*
 * Holds the card's front, back and style sheet as compile-time text and hands each out without its
 * surrounding whitespace. The three belong together: both templates use class names that the style
 * sheet defines, so a class renamed in one place must be renamed in the others. The accessors
 * share one trimming helper and return views into static storage, so callers may keep them for the
 * life of the program and nothing is allocated.
 */
#include "gm-anki-apkg/templates.hpp"

#include <string_view>

namespace gm_anki_apkg {
namespace {

// Stored as they read in the card editor; each begins and ends with a line feed, which the
// writer trims away.
constexpr std::string_view kFront = R"(
<div class="gm-card gm-card--front">
  <div class="gm-hero">
    <div class="gm-kicker">{{LanguagePair}}</div>
    <div class="gm-word">{{Word}}</div>
    {{#Source}}<div class="gm-source">{{Source}}</div>{{/Source}}
  </div>
</div>
)";

// Anki replaces each name in double braces with the note's field of that name, so the names here
// must match the note type's fields. A part between a # tag and its / tag is shown only when that
// field is not empty; this keeps a note without, say, a dictionary text from showing a bare
// "Dictionary" title. The word is repeated from the front because the answer side is laid out on
// its own.
constexpr std::string_view kBack = R"(
<div class="gm-card gm-card--back">
  <div class="gm-hero">
    <div class="gm-kicker">{{LanguagePair}}</div>
    <div class="gm-word">{{Word}}</div>
    <div class="gm-answer">{{Translation}}</div>
  </div>

  <div class="gm-details">
    {{#Alternatives}}
    <section class="gm-section">
      <div class="gm-section-title">Also</div>
      <div class="gm-alternatives">{{Alternatives}}</div>
    </section>
    {{/Alternatives}}

    {{#Explanation}}
    <section class="gm-section">
      <div class="gm-section-title">Context</div>
      <div class="gm-text">{{Explanation}}</div>
    </section>
    {{/Explanation}}

    {{#Dictionary}}
    <section class="gm-section">
      <div class="gm-section-title">Dictionary</div>
      <div class="gm-text">{{Dictionary}}</div>
    </section>
    {{/Dictionary}}

    {{#Screenshot}}
    <section class="gm-section gm-screenshot">{{Screenshot}}</section>
    {{/Screenshot}}

    <div class="gm-meta">
      {{#Source}}<span>{{Source}}</span>{{/Source}}
      {{#CapturedAt}}<span>{{CapturedAt}}</span>{{/CapturedAt}}
    </div>
  </div>
</div>
)";

// Order matters where selectors are equally specific, since the later rule wins: the narrow-screen
// block must stay last, or the 42px word size would override its 34px. The first-child rule drops
// the top margin of whichever section opens the details, as any of the sections before it may be
// absent.
constexpr std::string_view kStyle = R"(
.card {
  margin: 0;
  min-height: 100vh;
  box-sizing: border-box;
  display: flex;
  align-items: center;
  justify-content: center;
  padding: 24px;
  font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Arial, sans-serif;
  font-size: 20px;
  line-height: 1.45;
  text-align: center;
  color: #282522;
  background: #f7f6f3;
}

.gm-card {
  box-sizing: border-box;
  width: min(680px, calc(100vw - 32px));
  margin: 0 auto;
  padding: 30px;
  background: #fff;
  border: 1px solid #ddd9d2;
  border-radius: 16px;
  box-shadow: 0 10px 28px rgba(37, 33, 28, 0.08);
}

.gm-hero {
  text-align: center;
}

.gm-kicker,
.gm-source,
.gm-meta {
  color: #746f68;
  font-size: 14px;
  line-height: 1.35;
}

.gm-kicker {
  font-weight: 700;
  letter-spacing: 0.04em;
  text-transform: uppercase;
}

.gm-word {
  margin: 14px 0;
  font-size: 42px;
  font-weight: 750;
  line-height: 1.1;
}

.gm-answer {
  margin: 18px 0 0;
  font-size: 34px;
  font-weight: 750;
  line-height: 1.18;
}

.gm-details {
  margin-top: 28px;
  padding-top: 24px;
  border-top: 1px solid #e5e1da;
  text-align: left;
}

.gm-section {
  margin-top: 22px;
}

.gm-section:first-child {
  margin-top: 0;
}

.gm-section-title {
  margin-bottom: 7px;
  color: #746f68;
  font-size: 13px;
  font-weight: 750;
  letter-spacing: 0.04em;
  text-transform: uppercase;
}

.gm-text,
.gm-alternatives {
  color: #38342f;
}

.gm-alternatives {
  display: inline-block;
  padding: 6px 10px;
  border: 1px solid #ddd9d2;
  border-radius: 9px;
  background: #faf9f6;
  font-weight: 650;
}

.gm-screenshot img {
  display: block;
  max-width: 100%;
  max-height: 280px;
  margin: 0 auto;
  object-fit: contain;
  background: #faf9f6;
  border: 1px solid #ddd9d2;
  border-radius: 12px;
}

.gm-meta {
  display: flex;
  flex-wrap: wrap;
  gap: 6px 12px;
  margin-top: 24px;
}

@media (max-width: 520px) {
  .gm-card {
    width: calc(100vw - 20px);
    padding: 22px;
  }

  .gm-word {
    font-size: 34px;
  }

  .gm-answer {
    font-size: 28px;
  }
}
)";

// Returns a part of the given view without copying, so the result lives only as long as the text
// behind it. Whitespace inside the text is kept.
std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  // Text that is empty or all whitespace has to leave here, because substr throws when its start
  // lies past the end.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

std::string_view front_template() {
  return trimmed(kFront);
}
std::string_view back_template() {
  return trimmed(kBack);
}
std::string_view card_style() {
  return trimmed(kStyle);
}

}  // namespace gm_anki_apkg
