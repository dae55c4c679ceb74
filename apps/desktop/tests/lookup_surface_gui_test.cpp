// The lookup surface and its dictionary cards drawn from presentations, offscreen: element ids,
// accessible names, texts, rules between sections, card modes and plain-text labels.

#include "ui/lookup_windows/lookup_surface.hpp"

#include <velm-qt/theme.hpp>
#include <velm-qt/velm_qt.hpp>
#include <velm-qt/view.hpp>

#include <QAbstractAnimation>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace glimmary::ui::lookup_surface {
namespace {

using lookup::presentation::AiCard;
using lookup::presentation::AiMessage;
using lookup::presentation::AiNone;
using lookup::presentation::AiSectionView;
using lookup::presentation::Notice;
using lookup::presentation::SectionExpansion;
using lookup::presentation::SenseView;

// Each test runs on a new fixture object, so a change one test makes to cx, such as new theme
// colours, does not reach the next. The application object is shared by the whole suite.
class LookupSurfaceTest : public ::testing::Test {
 protected:
  // Widgets need a QApplication before the first one is made. QApplication takes argc by reference
  // and keeps using argv, so both are static and stay valid after this function returns. An
  // application that already exists is reused, because a process may hold only one.
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "lookup_surface_gui_test";
    static char* argv[] = {name, nullptr};
    if (QApplication::instance() == nullptr) new QApplication(argc, argv);
  }
  SurfaceContext cx;
};

std::string id_of(const QObject& o) {
  return o.objectName().toStdString();
}

// The id is matched against elements anywhere in the rendered tree; a null result means absent,
// and the tests use that to check that something was left out.
QWidget* find(QWidget& root, std::string_view id) {
  return velm_qt::find_element(root, id);
}

// A missing element yields a text that carries its id, so a comparison fails with a readable
// message where a dereference would end the run.
std::string name_of(QWidget& root, std::string_view id) {
  QWidget* w = find(root, id);
  return w ? w->accessibleName().toStdString() : "<missing " + std::string(id) + ">";
}

// Asks for the element as a QLabel, since only a label has the text to compare; absence is
// reported in the same way as in name_of.
std::string text_of(QWidget& root, std::string_view id) {
  auto* label = velm_qt::find_element<QLabel>(root, id);
  return label ? label->text().toStdString() : "<missing " + std::string(id) + ">";
}

// The texts of the labels directly inside a container, in order.
std::vector<std::string> label_texts(QWidget& container) {
  std::vector<std::string> out;
  // Only direct children count, so labels nested in an inner row, such as example lines inside a
  // meaning, stay out of the list. The order is that of the child list, not of positions on
  // screen.
  for (auto* label : container.findChildren<QLabel*>(Qt::FindDirectChildrenOnly)) {
    out.push_back(label->text().toStdString());
  }
  return out;
}

// An element that exists but has no "rule" property gives an invalid variant, whose string is
// empty. So "" means "present without a rule" and differs from "<missing>".
std::string rule_of(QWidget& root, std::string_view id) {
  QWidget* w = find(root, id);
  return w ? w->property("rule").toString().toStdString() : "<missing>";
}

int spinners(QWidget& root) {
  int n = 0;
  // The search covers all descendants but not the root itself; a widget without the property reads
  // as false and adds nothing.
  for (auto* w : root.findChildren<QWidget*>()) n += w->property("spinner").toBool() ? 1 : 0;
  return n;
}

// Examples are numbered from zero: a count of 2 gives "example 0" with "translation 0" and
// "example 1" with "translation 1". Without a label the part of speech stays unset, which decides
// later whether a meaning gets a header.
SenseView sense(std::vector<std::string> glosses, std::optional<std::string> label = std::nullopt,
                std::size_t examples = 0) {
  SenseView s;
  s.meanings = std::move(glosses);
  s.part_of_speech = std::move(label);
  for (std::size_t k = 0; k < examples; ++k) {
    s.examples.push_back({"example " + std::to_string(k), "translation " + std::to_string(k)});
  }
  return s;
}

ArticleView article(std::string headword, std::vector<SenseView> senses) {
  ArticleView a;
  a.headword = std::move(headword);
  a.senses = std::move(senses);
  return a;
}

// Having an article is what makes a section a result. The article is always the headword "word"
// with one unlabelled gloss, so tests that need other content replace it afterwards.
DictionarySectionView found(std::string id, std::string title,
                            SectionExpansion expansion = SectionExpansion::Nothing) {
  DictionarySectionView s;
  s.dictionary_id = std::move(id);
  s.title = std::move(title);
  s.article = article("word", {sense({"a gloss"})});
  s.expansion = expansion;
  return s;
}

// The article is left unset, which makes this section a miss; the message is optional because a
// miss may have nothing to say.
DictionarySectionView miss(std::string id, std::string title, std::optional<std::string> message) {
  DictionarySectionView s;
  s.dictionary_id = std::move(id);
  s.title = std::move(title);
  s.message = std::move(message);
  return s;
}

// Stands in for a caller's control. Its object name equals the id, so a test can find the button
// after rendering and read from its parent where the surface placed it.
Element marker(std::string id) {
  auto button = std::make_unique<QPushButton>(QString::fromStdString(id));
  button->setObjectName(QString::fromStdString(id));
  return button;
}

// A notice takes over the whole surface: the scroll area, body, action bar and AI section must all
// be absent, whatever else the presentation holds.
TEST_F(LookupSurfaceTest, StatusShowsOnlyTheStatusColumnWithItsAction) {
  struct Case {
    std::string label;
    Notice notice;
    bool with_results;
    bool with_action;
  };
  const std::vector<Case> cases = {
      {"busy, no detail", {"Looking up local dictionaries...", std::nullopt, true}, false, true},
      {"failure with detail",
       {"Could not finish text recognition. Please try again.", "engine stopped", false},
       false,
       true},
      {"status wins over results and AI",
       {"No word under cursor.", std::nullopt, false},
       true,
       true},
      {"no action", {"Recognizing English text…", std::nullopt, true}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LookupPresentation p;
    p.notice = c.notice;
    // Gives the notice something to win over. With no sections and no AI message, the missing
    // answer section checked below would prove nothing about precedence.
    if (c.with_results) {
      p.sections = {found("en", "English")};
      p.ai = AiMessage{"AI Context returned an empty answer."};
    }
    auto root = render_surface("popup", p, {}, c.with_action ? marker("close-ocr") : nullptr, cx);
    EXPECT_EQ(id_of(*root), "popup-lookup-overlay");
    EXPECT_EQ(root->accessibleName().toStdString(), "Lookup overlay window");
    EXPECT_EQ(name_of(*root, "popup-lookup-overlay-status"), "Lookup status");
    EXPECT_EQ(text_of(*root, "popup-lookup-overlay-status-message"), c.notice.message);
    EXPECT_EQ(find(*root, "popup-lookup-overlay-status-detail") != nullptr,
              c.notice.detail.has_value());
    if (c.notice.detail) {
      EXPECT_EQ(text_of(*root, "popup-lookup-overlay-status-detail"), *c.notice.detail);
    }
    // The spinner follows the loading flag alone: the failure case has a detail and no spinner,
    // the busy case a spinner and no detail.
    EXPECT_EQ(spinners(*root), c.notice.loading ? 1 : 0);
    for (std::string_view absent : {"popup-lookup-overlay-scroll", "popup-lookup-overlay-body",
                                    "popup-overlay-action-bar", "popup-lookup-answer-section"}) {
      EXPECT_EQ(find(*root, absent), nullptr) << absent;
    }
    QWidget* action = find(*root, "close-ocr");
    ASSERT_EQ(action != nullptr, c.with_action);
    if (action) {
      // With no action bar in this view, the caller's action moves into the status column itself.
      EXPECT_EQ(id_of(*action->parentWidget()), "popup-lookup-overlay-status");
    }
  }
}

// A section has a bottom rule only when something is drawn after it. Misses are collected into one
// group behind the results, so their place among the sections does not matter, but their presence
// counts as something that follows.
TEST_F(LookupSurfaceTest, ResultsViewSectionsRulesAndMisses) {
  struct Case {
    std::string label;
    AiSectionView ai;
    std::vector<DictionarySectionView> sections;
    // Expected rules ("bottom" or "") of the AI section and of each result section, by id.
    std::vector<std::pair<std::string, std::string>> rules;
    std::vector<std::string> miss_lines;  // empty: no misses group
  };
  // In the last case the sections arrive as miss, result, miss, miss. The result is drawn first
  // and keeps its rule because the group comes after it; Beta has no message and gives no line, so
  // Alpha and Gamma remain in their given order, each as title, " · " and message.
  const std::vector<Case> cases = {
      {"AI alone has no rule",
       AiMessage{"AI Context is turned off in Lookup."},
       {},
       {{"popup-lookup-answer-section", ""}},
       {}},
      {"AI over one result: both rules but the last section's",
       AiMessage{"x"},
       {found("en", "English")},
       {{"popup-lookup-answer-section", "bottom"}, {"popup-dictionary-en-source", ""}},
       {}},
      {"a miss only still gives the AI its rule",
       AiMessage{"x"},
       {miss("a", "Alpha", "No displayable meaning in this dictionary.")},
       {{"popup-lookup-answer-section", "bottom"}},
       {"Alpha · No displayable meaning in this dictionary."}},
      {"two results, the last without a rule",
       AiNone{},
       {found("en", "English"), found("en-ru", "English–Russian")},
       {{"popup-dictionary-en-source", "bottom"}, {"popup-dictionary-en-ru-source", ""}},
       {}},
      {"misses follow: the last result keeps its rule; a miss without message has no line",
       AiNone{},
       {miss("a", "Alpha", "Not found"), found("en", "English"), miss("b", "Beta", std::nullopt),
        miss("c", "Gamma", "Pack unavailable")},
       {{"popup-dictionary-en-source", "bottom"}},
       {"Alpha · Not found", "Gamma · Pack unavailable"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LookupPresentation p;
    p.ai = c.ai;
    p.sections = c.sections;
    auto root = render_surface("popup", p, {}, marker("ask-ai-about-screen"), cx);
    EXPECT_EQ(name_of(*root, "popup-lookup-overlay-scroll"), "Lookup overlay content");
    EXPECT_NE(find(*root, "popup-lookup-overlay-scroll-content"), nullptr);
    EXPECT_EQ(name_of(*root, "popup-lookup-overlay-body"), "Lookup result");
    EXPECT_EQ(find(*root, "popup-lookup-overlay-status"), nullptr);
    EXPECT_EQ(name_of(*root, "popup-overlay-action-bar"), "Lookup overlay action");
    EXPECT_EQ(rule_of(*root, "popup-overlay-action-bar"), "top");
    // The action's parent tells the two views apart: here it is the bar, in the status view it is
    // the status column.
    EXPECT_EQ(id_of(*find(*root, "ask-ai-about-screen")->parentWidget()),
              "popup-overlay-action-bar");
    for (const auto& [id, rule] : c.rules) EXPECT_EQ(rule_of(*root, id), rule) << id;
    QWidget* group = find(*root, "popup-dictionary-statuses");
    // The group exists exactly when a line is expected, so a presentation without misses must not
    // leave an empty group behind.
    ASSERT_EQ(group != nullptr, !c.miss_lines.empty());
    if (group) {
      EXPECT_EQ(group->accessibleName().toStdString(), "Dictionaries without a result");
      auto expected = c.miss_lines;
      // The group's own heading is its first label, so two miss lines mean three labels in all.
      expected.insert(expected.begin(), "Not found in selected dictionaries");
      EXPECT_EQ(label_texts(*group), expected);
    }
    for (const auto& s : c.sections) {
      const std::string source = "popup-dictionary-" + s.dictionary_id + "-source";
      // Only sections with an article get a source element; a miss must show up in the group alone
      // and not also as a card.
      EXPECT_EQ(find(*root, source) != nullptr, s.article.has_value()) << source;
      if (s.article) {
        EXPECT_EQ(name_of(*root, source), "Offline dictionary source " + s.title);
        EXPECT_NE(find(*root, "popup-dictionary-" + s.dictionary_id + "-lookup-dictionary-result"),
                  nullptr);
        // The source line names the dictionary under its card.
        EXPECT_EQ(label_texts(*find(*root, source)).back(), s.title);
      }
    }
  }
}

// With no notice, no AI part and no sections the surface still takes the results view: the body
// exists and has no descendants. The action bar depends only on whether an action was passed, as
// the second render shows.
TEST_F(LookupSurfaceTest, EmptyResultsShowAnEmptyBodyAndTheActionBar) {
  auto root = render_surface("popup", LookupPresentation{}, {}, marker("close-ocr"), cx);
  QWidget* body = find(*root, "popup-lookup-overlay-body");
  ASSERT_NE(body, nullptr);
  EXPECT_TRUE(body->findChildren<QWidget*>().empty());
  EXPECT_NE(find(*root, "close-ocr"), nullptr);
  auto bare = render_surface("popup", LookupPresentation{}, {}, nullptr, cx);
  EXPECT_EQ(find(*bare, "popup-overlay-action-bar"), nullptr);
}

// Elements are matched to sections by index, and a miss uses up its slot. Here index 1 belongs to
// the miss "two", so "three" takes index 2; if misses were skipped while counting, "three" would
// receive the button meant for "two".
TEST_F(LookupSurfaceTest, SectionElementsPairWithSectionsAndMissesDropTheirs) {
  LookupPresentation p;
  p.sections = {found("one", "One", SectionExpansion::MoreMeanings), miss("two", "Two", "none"),
                found("three", "Three", SectionExpansion::MoreExamples)};
  std::vector<Element> elements;
  elements.push_back(marker("lookup-expand-one"));
  elements.push_back(marker("lookup-expand-two"));
  elements.push_back(marker("lookup-expand-three"));
  auto root = render_surface("popup", p, std::move(elements), nullptr, cx);
  for (std::string_view d : {"one", "three"}) {
    QWidget* button = find(*root, "lookup-expand-" + std::string(d));
    ASSERT_NE(button, nullptr) << d;
    // The parent row carries the dictionary's id, which proves that each button landed under its
    // own section and not merely somewhere on the surface.
    QWidget* row = button->parentWidget();
    EXPECT_EQ(id_of(*row), "popup-dictionary-" + std::string(d) + "-dictionary-disclosures");
    EXPECT_EQ(row->accessibleName().toStdString(), "Dictionary details");
  }
  // A miss has no card to hold a button, so its element is dropped and not moved to a neighbour.
  EXPECT_EQ(find(*root, "lookup-expand-two"), nullptr);
  // A shorter list leaves the remaining sections without elements.
  std::vector<Element> one;
  one.push_back(marker("lookup-expand-one"));
  // The list now ends at index 0. Section "three" still has its MoreExamples expansion but gets no
  // row, so it is the element and not the expansion value that creates the row.
  auto shorter = render_surface("popup", p, std::move(one), nullptr, cx);
  EXPECT_NE(find(*shorter, "popup-dictionary-one-dictionary-disclosures"), nullptr);
  EXPECT_EQ(find(*shorter, "popup-dictionary-three-dictionary-disclosures"), nullptr);
}

// While streaming, the caret sits on the explanation if there is one, otherwise on the
// translation, and never on the alternatives. The progress row shows only while streaming with
// none of those three present; the entry alone does not end it.
TEST_F(LookupSurfaceTest, AiAnswerFieldsCaretAndProgress) {
  // The caret is appended to the label text itself, with its leading space, so the expected
  // strings must include both.
  const std::string caret = " \u258C";
  struct Case {
    std::string label;
    AiCard card;
    std::optional<std::string> entry, translation, alternatives, explanation, progress;
  };
  // The placeholder defaults to unset, which is the case where the surface falls back to its own
  // text, "AI is writing...".
  auto card = [](std::string headword, std::optional<std::string> translation,
                 std::optional<std::string> also, std::optional<std::string> explanation,
                 bool streaming, std::optional<std::string> placeholder = std::nullopt) {
    AiCard c;
    c.headword = std::move(headword);
    c.translation = std::move(translation);
    c.also = std::move(also);
    c.explanation = std::move(explanation);
    c.streaming = streaming;
    c.placeholder = std::move(placeholder);
    return c;
  };
  // For example, "banco" while streaming without an explanation is shown with the caret; once "A
  // place for money." exists, "banco" is plain and the explanation has the caret. With
  // alternatives alone there is neither a caret nor a progress row. A blank test decides whether
  // the entry appears, but the text is not trimmed: " \t" is hidden and "  bank " is kept whole.
  const std::vector<Case> cases = {
      {"streaming, only an entry: the progress row stays",
       card("bank", std::nullopt, std::nullopt, std::nullopt, true, "AI is thinking..."), "bank",
       std::nullopt, std::nullopt, std::nullopt, "AI is thinking..."},
      {"streaming without progress text",
       card("bank", std::nullopt, std::nullopt, std::nullopt, true), "bank", std::nullopt,
       std::nullopt, std::nullopt, "AI is writing..."},
      {"caret follows the translation until an explanation exists",
       card("bank", "banco", std::nullopt, std::nullopt, true), "bank", "banco" + caret,
       std::nullopt, std::nullopt, std::nullopt},
      {"alternatives alone end the progress row",
       card("bank", std::nullopt, "Also: shore", std::nullopt, true), "bank", std::nullopt,
       "Also: shore", std::nullopt, std::nullopt},
      {"then the explanation carries it",
       card("bank", "banco", "Also: orilla", "A place for money.", true), "bank", "banco",
       "Also: orilla", "A place for money." + caret, std::nullopt},
      {"finished: no caret", card("bank", "banco", std::nullopt, "A place.", false), "bank",
       "banco", std::nullopt, "A place.", std::nullopt},
      {"a blank entry is not shown", card(" \t", "banco", std::nullopt, std::nullopt, false),
       std::nullopt, "banco", std::nullopt, std::nullopt, std::nullopt},
      {"surrounding blanks are kept", card("  bank ", "banco", std::nullopt, std::nullopt, false),
       "  bank ", "banco", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LookupPresentation p;
    p.ai = c.card;
    auto root = render_surface("popup", p, {}, nullptr, cx);
    EXPECT_EQ(name_of(*root, "popup-lookup-answer-section"), "AI Context");
    EXPECT_EQ(name_of(*root, "popup-lookup-answer-block"), "Lookup answer");
    EXPECT_EQ(name_of(*root, "popup-lookup-ai-fields"), "AI Context answer");
    const std::vector<std::pair<std::string, std::optional<std::string>>> fields = {
        {"popup-lookup-ai-entry", c.entry},
        {"popup-lookup-ai-translation", c.translation},
        {"popup-lookup-ai-alternatives", c.alternatives},
        {"popup-lookup-ai-explanation", c.explanation}};
    // An unset expectation means the element must not exist at all; an empty label in its place
    // would fail.
    for (const auto& [id, text] : fields) {
      EXPECT_EQ(find(*root, id) != nullptr, text.has_value()) << id;
      if (text) {
        EXPECT_EQ(text_of(*root, id), *text) << id;
      }
    }
    QWidget* row = find(*root, "popup-lookup-ai-streaming-status");
    ASSERT_EQ(row != nullptr, c.progress.has_value());
    if (row) {
      // Comparing the whole list also rules out a second label in the row.
      EXPECT_EQ(label_texts(*row), std::vector<std::string>{*c.progress});
      EXPECT_EQ(spinners(*row), 1);
    }
  }
}

// A message takes the place of the answer: its text goes to the body label and the container for
// the fields is not made.
TEST_F(LookupSurfaceTest, AiMessageWithoutAnswer) {
  LookupPresentation p;
  p.ai = AiMessage{"Sign in to use AI Context."};
  auto root = render_surface("popup", p, {}, nullptr, cx);
  EXPECT_EQ(text_of(*root, "popup-lookup-body-text"), "Sign in to use AI Context.");
  EXPECT_EQ(find(*root, "popup-lookup-ai-fields"), nullptr);
}

// Numbers appear only when more than one meaning is shown. The mode decides how much of the
// article is drawn, and with it the number of meanings, the first gloss line and the examples.
TEST_F(LookupSurfaceTest, CardHeadersNumberMeaningsAndModesChooseWhatIsShown) {
  const std::string c = "ui-surface-dictionary";
  // Reads the first label of each meaning, which is the header only if the meaning has one. For a
  // single unlabelled meaning the first label is the gloss, so that case compares the full list
  // instead.
  auto headers = [&](QWidget& card, std::size_t meanings) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < meanings; ++i) {
      QWidget* m = find(card, c + "-dictionary-meaning-" + std::to_string(i));
      out.push_back(m ? label_texts(*m).front() : "<missing>");
    }
    return out;
  };
  {
    SCOPED_TRACE("one meaning without a label: no header, only the gloss line");
    const auto a = article("run", {sense({"to move fast"})});
    auto card = render_dictionary_cards(c, &a, CardMode::Standard, {}, cx);
    EXPECT_EQ(label_texts(*find(*card, c + "-dictionary-meaning-0")),
              std::vector<std::string>{"to move fast"});
  }
  {
    SCOPED_TRACE("one labelled meaning: the label alone");
    const auto a = article("run", {sense({"to move fast"}, "verb")});
    auto card = render_dictionary_cards(c, &a, CardMode::Standard, {}, cx);
    EXPECT_EQ(headers(*card, 1), std::vector<std::string>{"verb"});
  }
  {
    SCOPED_TRACE("two unlabelled meanings are numbered");
    const auto a = article("run", {sense({"a"}), sense({"b"})});
    auto card = render_dictionary_cards(c, &a, CardMode::Standard, {}, cx);
    // The number and its separator are written even when there is no label after them, which
    // leaves the trailing space.
    EXPECT_EQ(headers(*card, 2), (std::vector<std::string>{"1. ", "2. "}));
  }
  // Holds something for each mode to leave out: extra meanings and three examples on the first
  // sense, and one further sense kept apart in more_senses. The second sense has a label and
  // nothing else.
  ArticleView a = article("bank", {sense({"edge of a river"}, "noun", 3), sense({}, "verb")});
  a.senses[0].extra_meanings = {"slope"};
  a.senses[0].gloss = "geography";
  a.more_senses = {sense({"a store of money"}, "noun")};
  a.pronunciations = {"/bæŋk/", "US /bæŋk/"};
  struct Case {
    CardMode mode;
    std::size_t meanings;
    std::size_t examples;
    std::string first_gloss_line;
    std::string last_header;
  };
  // Full adds the further sense (2 + 1 = 3 meanings) and joins the extra meaning to the first
  // gloss line. Standard drops both but keeps all three examples. Compact drops the same and also
  // cuts the examples to one.
  const std::vector<Case> cases = {
      {CardMode::Full, 3, 3, "edge of a river · slope", "3. noun"},
      {CardMode::Standard, 2, 3, "edge of a river", "2. verb"},
      {CardMode::Compact, 2, 1, "edge of a river", "2. verb"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(static_cast<int>(k.mode));
    auto card = render_dictionary_cards(c, &a, k.mode, {}, cx);
    EXPECT_EQ(id_of(*card), c + "-lookup-dictionary-result");
    EXPECT_EQ(card->accessibleName().toStdString(), "Offline dictionary answer for bank");
    EXPECT_EQ(text_of(*card, c + "-dictionary-headword"), "bank");
    EXPECT_EQ(text_of(*card, c + "-dictionary-pronunciations"), "/bæŋk/ · US /bæŋk/");
    // Indexes start at zero, so the index equal to the count is the first that must be absent: 3
    // for Full, 2 for the others.
    EXPECT_EQ(find(*card, c + "-dictionary-meaning-" + std::to_string(k.meanings)), nullptr);
    EXPECT_EQ(headers(*card, k.meanings).back(), k.last_header);
    QWidget* first = find(*card, c + "-dictionary-meaning-0");
    ASSERT_NE(first, nullptr);
    // The header, the sense's gloss and the line of meanings come in this order. Examples are
    // missing from the list because they sit in a container of their own.
    EXPECT_EQ(label_texts(*first),
              (std::vector<std::string>{"1. noun", "geography", k.first_gloss_line}));
    // The second meaning has neither glosses nor examples: its gloss line is there, empty.
    EXPECT_EQ(label_texts(*find(*card, c + "-dictionary-meaning-1")),
              (std::vector<std::string>{"2. verb", ""}));
    EXPECT_EQ(name_of(*card, c + "-meaning-0-dictionary-examples"), "Dictionary examples");
    for (std::size_t e = 0; e < 3; ++e) {
      const std::string id = c + "-meaning-0-dictionary-example-" + std::to_string(e);
      ASSERT_EQ(find(*card, id) != nullptr, e < k.examples) << id;
      if (e < k.examples) {
        // Ids count from zero but spoken names from one, so element 0 is announced as "Dictionary
        // example 1".
        EXPECT_EQ(name_of(*card, id), "Dictionary example " + std::to_string(e + 1));
        EXPECT_EQ(label_texts(*find(*card, id)),
                  (std::vector<std::string>{"example " + std::to_string(e),
                                            "translation " + std::to_string(e)}));
      }
    }
    // The spoken name leaves out the number and joins the parts with ". ". The first 15 characters
    // are exactly "edge of a river", which cuts " · slope" off in Full mode; there the extra
    // meaning is spoken as a part of its own. Compact thus gives "noun. geography. edge of a
    // river. example 0. translation 0".
    std::string spoken = "noun. geography. " + k.first_gloss_line.substr(0, 15);
    if (k.mode == CardMode::Full) spoken += ". slope";
    for (std::size_t e = 0; e < k.examples; ++e) {
      spoken += ". example " + std::to_string(e) + ". translation " + std::to_string(e);
    }
    EXPECT_EQ(first->accessibleName().toStdString(), spoken);
    // No extra elements were passed, so the row for them is not made in any mode.
    EXPECT_EQ(find(*card, c + "-dictionary-disclosures"), nullptr);
  }
}

// The looks that the texts name are drawn from the rules at the root of the lookup elements:
// the cards on their own (the history detail), the lookup window, and a render that changes one.
TEST_F(LookupSurfaceTest, TextsTakeTheirSizeWeightAndColourFromTheRoot) {
  // Three clearly different colours, so a match shows which theme role a text took: foreground for
  // the status message, muted for the detail and pronunciations, popover foreground for the
  // headword.
  cx.theme.foreground = QColor(10, 20, 30);
  cx.theme.muted_foreground = QColor(120, 130, 140);
  cx.theme.popover_foreground = QColor(200, 0, 0);
  struct Look {
    int size;
    int weight;
    QColor color;
  };
  // Style rules reach a widget's font and palette only when it is polished, so that is forced
  // before reading them. A missing label returns zeros and an invalid colour, which makes the
  // comparisons fail without a crash.
  const auto look_of = [](QWidget& root, std::string_view id) {
    auto* label = velm_qt::find_element<QLabel>(root, id);
    if (label == nullptr) return Look{0, 0, QColor()};
    label->ensurePolished();
    return Look{label->font().pixelSize(), label->font().weight(),
                label->palette().color(QPalette::WindowText)};
  };
  const auto expect_look = [](const Look& seen, const Look& expected) {
    EXPECT_EQ(seen.size, expected.size);
    EXPECT_EQ(seen.weight, expected.weight);
    EXPECT_EQ(seen.color, expected.color);
  };
  const std::string c = "ui-surface-dictionary";
  ArticleView a = article("bank", {sense({"edge of a river"}, "noun")});
  a.pronunciations = {"/bæŋk/"};
  {
    SCOPED_TRACE("a card on its own");
    auto card = render_dictionary_cards(c, &a, CardMode::Standard, {}, cx);
    card->show();
    expect_look(look_of(*card, c + "-dictionary-headword"), {18, 600, QColor(200, 0, 0)});
    expect_look(look_of(*card, c + "-dictionary-pronunciations"), {11, 400, QColor(120, 130, 140)});
  }
  // In the window: a status first, then the result in the same live root.
  QWidget window;
  velm_qt::view::ViewRoot root(window);
  LookupPresentation status;
  status.notice = Notice{"Looking up local dictionaries...", "a detail", true};
  // From here one live root receives descriptions in turn, unlike render_surface, which hands back
  // a separate widget for each call.
  root.render(describe_surface("popup", status, {}, nullptr, cx));
  window.show();
  expect_look(look_of(window, "popup-lookup-overlay-status-message"),
              {12, 400, QColor(10, 20, 30)});
  expect_look(look_of(window, "popup-lookup-overlay-status-detail"),
              {11, 400, QColor(120, 130, 140)});
  LookupPresentation result;
  DictionarySectionView section = found("en", "English");
  section.article = a;
  result.sections = {section};
  // The headword appears in a window that is already visible and was showing a status, so it must
  // still pick up its look after the content is swapped.
  root.render(describe_surface("popup", result, {}, nullptr, cx));
  expect_look(look_of(window, "popup-dictionary-en-dictionary-headword"),
              {18, 600, QColor(200, 0, 0)});
  // A new theme recolours the texts already on screen.
  cx.theme.popover_foreground = QColor(0, 90, 0);
  root.render(describe_surface("popup", result, {}, nullptr, cx));
  expect_look(look_of(window, "popup-dictionary-en-dictionary-headword"),
              {18, 600, QColor(0, 90, 0)});
}

// Covers what is left out: a null article gives a named but empty card, and optional lines without
// data or elements leave no empty containers.
TEST_F(LookupSurfaceTest, PendingCardAndOptionalLines) {
  // One real element is passed on purpose: a pending card must drop it, and the check for no
  // descendants proves that.
  std::array<Element, 2> extras{marker("x"), nullptr};
  auto pending = render_dictionary_cards("c", nullptr, CardMode::Full, std::move(extras), cx);
  EXPECT_EQ(id_of(*pending), "c-lookup-dictionary-result");
  EXPECT_EQ(pending->accessibleName().toStdString(), "Dictionary result pending");
  EXPECT_TRUE(pending->findChildren<QWidget*>().empty());

  // An article with one gloss and no pronunciations or examples. A null first extra is skipped,
  // and the second alone is enough to create the row.
  const auto bare = article("plain", {sense({"g"})});
  auto card =
      render_dictionary_cards("c", &bare, CardMode::Compact, {nullptr, marker("second")}, cx);
  EXPECT_EQ(find(*card, "c-dictionary-pronunciations"), nullptr);
  EXPECT_EQ(find(*card, "c-meaning-0-dictionary-examples"), nullptr);
  ASSERT_NE(find(*card, "second"), nullptr);
  EXPECT_EQ(id_of(*find(*card, "second")->parentWidget()), "c-dictionary-disclosures");
}

// A QLabel by default guesses whether its text is rich, so a dictionary entry or AI answer that
// holds tags could be drawn as markup. Each label must therefore have its format set to plain.
TEST_F(LookupSurfaceTest, OutsideTextIsShownAsPlainText) {
  const std::string markup = "<b>bold</b> &amp; <a href='x'>link</a>";
  LookupPresentation p;
  AiCard answer;
  answer.headword = markup;
  answer.translation = markup;
  answer.explanation = markup;
  p.ai = answer;
  // The markup is put into the dictionary title, headword, meaning and both example lines, and
  // further down into the title and message of a miss, so labels from different parts of the
  // surface are covered.
  DictionarySectionView s = found("d", markup);
  s.article->headword = markup;
  s.article->senses[0].meanings = {markup};
  s.article->senses[0].examples = {{markup, markup}};
  p.sections = {s, miss("m", markup, markup)};
  auto root = render_surface("popup", p, {}, nullptr, cx);
  const auto labels = root->findChildren<QLabel*>();
  // Without this the loop below would pass on a surface that drew no labels.
  ASSERT_FALSE(labels.empty());
  for (auto* label : labels) {
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
  }
  // The label's text must equal the input exactly, which shows that the markup is neither stripped
  // nor escaped on its way.
  EXPECT_EQ(text_of(*root, "popup-dictionary-d-dictionary-headword"), markup);
  EXPECT_EQ(text_of(*root, "popup-lookup-ai-entry"), markup);
}

// The set of played names is what makes the fade happen once: the first render attaches an effect
// and records "popup-lookup-enter", the second finds that name and attaches none.
TEST_F(LookupSurfaceTest, FadeInPlaysOncePerWindow) {
  std::set<std::string> played;
  // The context holds a pointer to the set, so the set must outlive it, and both renders must
  // share the same one.
  SurfaceContext animated{SurfaceTheme::current(), &played};
  auto first = render_surface("popup", LookupPresentation{}, {}, nullptr, animated);
  EXPECT_NE(first->graphicsEffect(), nullptr);
  EXPECT_EQ(played, std::set<std::string>{"popup-lookup-enter"});
  auto again = render_surface("popup", LookupPresentation{}, {}, nullptr, animated);
  EXPECT_EQ(again->graphicsEffect(), nullptr);
}

// The theme and the spinner are both made while animations are off, since that is when the setting
// is read.
TEST_F(LookupSurfaceTest, UnderReducedMotionNothingMoves) {
  velm_qt::theme::set_animations_enabled(false);
  std::set<std::string> played;
  // Hides the fixture's cx, whose theme was made before animations were turned off.
  SurfaceContext cx{SurfaceTheme::current(), &played};
  auto root = render_surface("popup", LookupPresentation{}, {}, nullptr, cx);
  auto spinner = make_spinner(Qt::gray);
  // The switch is global, so it is restored before the first assertion; a failed ASSERT returns
  // early and would otherwise leave animations off for later tests.
  velm_qt::theme::set_animations_enabled(true);
  // Still false after the switch is back on, because the theme keeps the value it was created
  // with.
  EXPECT_FALSE(cx.theme.animations);
  EXPECT_EQ(root->graphicsEffect(), nullptr);  // shown at once, no fade
  const auto animations = spinner->findChildren<QAbstractAnimation*>();
  // The spinner still owns its animation under reduced motion and just does not run it; an empty
  // list would let the loop below pass without checking anything.
  ASSERT_FALSE(animations.empty());
  for (auto* animation : animations) {
    EXPECT_NE(animation->state(), QAbstractAnimation::Running);  // the loader stands still
  }
}

}  // namespace
}  // namespace glimmary::ui::lookup_surface
