#pragma once

// The one card template ("Forward") of the vocabulary note type and its style sheet, as written
// into the collection: white space at both ends trimmed, lines joined by single line feeds.

#include <string_view>

namespace gm_anki_apkg {

std::string_view front_template();  // the template's "qfmt"
std::string_view back_template();   // the template's "afmt"; repeats the header, not {{FrontSide}}
std::string_view card_style();      // the note type's "css"

}  // namespace gm_anki_apkg
